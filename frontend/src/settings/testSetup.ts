// What the settings suites share: loaded settings and a fake back end that answers the reads
// every section makes when it mounts.
import { DEFAULT_SETTINGS } from '../store/appStore';
import { FakeBackend } from '../test/fakeBackend';
import type { Settings } from '../backend';

export function loadedSettings(extra: Partial<Settings> = {}) {
  return { settings: { ...DEFAULT_SETTINGS, ...extra }, settingsLoaded: true };
}

export function settingsBackend(): FakeBackend {
  return new FakeBackend()
    .answer('get_pending_migration', null)
    .answer('list_monitors', [])
    .answer('get_overlay_monitor', '')
    .answer('update_settings', null)
    .answer('get_model_status', [])
    .answer('get_cuda_pack_status', { applicable: false, installed: false, downloading: false })
    .answer('get_semantic_indexing_enabled', true)
    .answer('plugin:app|version' as never, '1.3.3' as never);
}
