// The background-summary state the pages' tests start from: enabled, idle, nothing queued;
// `extra` overrides any field.
import type { BackgroundSummaryState } from '../backend';

export function backgroundSummary(extra: Partial<BackgroundSummaryState> = {}): BackgroundSummaryState {
  return {
    enabled: true,
    paused_by_user: false,
    stopped_by_user: false,
    done: 0,
    total: 0,
    current_folder_path: null,
    current_folder_done: 0,
    current_folder_total: 0,
    current: null,
    pause_reason: null,
    ...extra,
  };
}
