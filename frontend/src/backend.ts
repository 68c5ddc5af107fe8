// The records the pages read from the back end, with their JSON keys exactly as the commands
// and events send them, and a shape check for each. A record is checked where it enters the
// store or a view: one that does not fit is logged and dropped, so a malformed answer never
// reaches the screen half-read. Pure data and functions; any page may use them.

/** A field's JSON type; a trailing "?" also allows null or a missing key. */
type FieldType =
  | 'string'
  | 'number'
  | 'boolean'
  | 'array'
  | 'object'
  | 'string?'
  | 'number?'
  | 'boolean?'
  | 'array?'
  | 'object?'
  | 'any';
type Shape = Record<string, FieldType>;

function hasType(value: unknown, type: FieldType): boolean {
  const optional = type.endsWith('?');
  if (optional && (value === null || value === undefined)) return true;
  switch (optional ? type.slice(0, -1) : type) {
    case 'string':
      return typeof value === 'string';
    case 'number':
      return typeof value === 'number' && Number.isFinite(value);
    case 'boolean':
      return typeof value === 'boolean';
    case 'array':
      return Array.isArray(value);
    case 'object':
      return typeof value === 'object' && value !== null && !Array.isArray(value);
    default:
      return value !== undefined;
  }
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** A check of the fields a reader relies on; other keys may be present and are kept. */
export function shapeCheck<T>(shape: Shape): (value: unknown) => value is T {
  const fields = Object.entries(shape);
  return (value: unknown): value is T =>
    isObject(value) && fields.every(([key, type]) => hasType(value[key], type));
}

/** `value` when it passes `check`, else null with a console line naming `what`. */
export function acceptRecord<T>(what: string, check: (v: unknown) => v is T, value: unknown): T | null {
  if (check(value)) return value;
  console.warn(`[backend] dropped a malformed ${what}:`, value);
  return null;
}

/** The entries of a list that pass `check`; a non-list gives an empty list. Each entry that
 * does not fit is logged and left out. */
export function acceptList<T>(what: string, check: (v: unknown) => v is T, value: unknown): T[] {
  if (!Array.isArray(value)) {
    console.warn(`[backend] expected a list of ${what}, got:`, value);
    return [];
  }
  const out: T[] = [];
  for (const entry of value) {
    if (check(entry)) out.push(entry);
    else console.warn(`[backend] dropped a malformed ${what}:`, entry);
  }
  return out;
}

export interface SearchResult {
  file_id: number;
  file_path: string;
  filename: string;
  extension: string;
  chunk_text: string;
  chunk_index?: number;
  /** "high", "medium" or "low". */
  relevance?: string;
  /** Null when the back end's score was not a finite number. */
  score: number | null;
  modified_at?: string | null;
  size_bytes?: number;
  match_type: string;
  matching_chunk_count?: number;
  /** JSON text {"type", "value"} of the passage's location, or null. */
  source_location?: string | null;
  matching_locations?: string[];
  /** When the file was last indexed (the file row's time). */
  indexed_at?: string | null;
}
export const isSearchResult = shapeCheck<SearchResult>({
  file_id: 'number',
  file_path: 'string',
  filename: 'string',
  extension: 'string',
  chunk_text: 'string',
  score: 'number?',
  match_type: 'string',
  chunk_index: 'number?',
  relevance: 'string?',
  modified_at: 'string?',
  size_bytes: 'number?',
  matching_chunk_count: 'number?',
  source_location: 'string?',
  matching_locations: 'array?',
  indexed_at: 'string?',
});

/** One hit of `find_similar_files`; its passage may be missing. */
export interface SimilarHit {
  file_id: number;
  file_path: string;
  filename: string;
  extension: string;
  chunk_text?: string | null;
  score: number | null;
  modified_at?: string | null;
  size_bytes?: number;
  match_type?: string | null;
}
export const isSimilarHit = shapeCheck<SimilarHit>({
  file_id: 'number',
  file_path: 'string',
  filename: 'string',
  extension: 'string',
  chunk_text: 'string?',
  score: 'number?',
  modified_at: 'string?',
  size_bytes: 'number?',
  match_type: 'string?',
});

export interface FolderRecord {
  id: number;
  path: string;
  enabled: boolean;
  priority: number;
  last_scan: string | null;
  file_count: number;
  schedule_interval: number;
  transcribe_audio: boolean;
  analyze_video: boolean;
  max_media_minutes: number;
  active_hours_start: number | null;
  active_hours_end: number | null;
  indexing_in_progress: boolean;
  watcher_enabled: boolean;
  scheduled_at: string | null;
  fully_indexed_at: string | null;
  scope: string;
}
export const isFolderRecord = shapeCheck<FolderRecord>({
  id: 'number',
  path: 'string',
  enabled: 'boolean',
  priority: 'number',
  last_scan: 'string?',
  file_count: 'number',
  indexing_in_progress: 'boolean',
  watcher_enabled: 'boolean',
  scheduled_at: 'string?',
  fully_indexed_at: 'string?',
  scope: 'string',
  active_hours_start: 'number?',
  active_hours_end: 'number?',
});

export interface QueueItem {
  path: string;
  name: string;
  status: 'pending' | 'active';
  queued_at_ms: number;
  scheduled_at_ms: number | null;
  jump: boolean;
}
export const isQueueItem = shapeCheck<QueueItem>({
  path: 'string',
  name: 'string',
  status: 'string',
  queued_at_ms: 'number',
  scheduled_at_ms: 'number?',
  jump: 'boolean?',
});

export interface IndexingProgress {
  stage: string;
  files_found: number;
  files_processed: number;
  files_total: number;
  chunks_created: number;
  embeddings_created: number;
  current_file: string | null;
  pause_reason: string | null;
  error: string | null;
  files_per_second: number;
  estimated_remaining_secs: number;
  phase?: 'scan' | 'read' | 'understand';
  phase_done?: number;
  phase_total?: number;
  phase_eta_secs?: number;
  searchable_files?: number;
}
export const isIndexingProgress = shapeCheck<IndexingProgress>({
  stage: 'string',
  files_found: 'number',
  files_processed: 'number',
  files_total: 'number',
  chunks_created: 'number?',
  embeddings_created: 'number?',
  current_file: 'string?',
  pause_reason: 'string?',
  error: 'string?',
  files_per_second: 'number?',
  estimated_remaining_secs: 'number?',
  phase: 'string?',
  phase_done: 'number?',
  phase_total: 'number?',
  phase_eta_secs: 'number?',
  searchable_files: 'number?',
});

export const IDLE_PROGRESS: Readonly<IndexingProgress> = Object.freeze({
  stage: 'idle',
  files_found: 0,
  files_processed: 0,
  embeddings_created: 0,
  files_total: 0,
  chunks_created: 0,
  current_file: null,
  pause_reason: null,
  error: null,
  files_per_second: 0,
  estimated_remaining_secs: 0,
});

export interface Stats {
  file_count: number;
  chunk_count: number;
  folder_count: number;
  index_size_bytes: number;
  last_indexed: string | null;
}
export const isStats = shapeCheck<Stats>({
  file_count: 'number',
  chunk_count: 'number',
  folder_count: 'number',
  index_size_bytes: 'number?',
  last_indexed: 'string?',
});

export interface Settings {
  theme: string;
  hotkey: string;
  hotkey_secondary: string;
  keep_open_modifier: string;
  launch_at_startup: boolean;
  watcher_enabled: boolean;
  model_path: string | null;
  show_advanced: boolean;
  auto_report: boolean | null;
  pipeline_ready?: boolean;
  /** The chat tabs' JSON text (read and written by the store's chat-tab keeper only). */
  chat_tabs?: string;
}
export const isSettings = shapeCheck<Settings>({
  theme: 'string',
  hotkey: 'string',
  hotkey_secondary: 'string?',
  keep_open_modifier: 'string',
  launch_at_startup: 'boolean',
  watcher_enabled: 'boolean',
  model_path: 'string?',
  show_advanced: 'boolean',
  auto_report: 'boolean?',
  pipeline_ready: 'boolean?',
  chat_tabs: 'string?',
});

export interface HotkeyPair {
  primary: string;
  secondary: string;
}
export const isHotkeyPair = shapeCheck<HotkeyPair>({ primary: 'string', secondary: 'string?' });

export interface BackgroundTaskInfo {
  key: string;
  done: number;
  total: number;
  current: string | null;
  started_at_ms: number;
}
export const isBackgroundTaskInfo = shapeCheck<BackgroundTaskInfo>({
  key: 'string',
  done: 'number',
  total: 'number',
  current: 'string?',
  started_at_ms: 'number?',
});

export interface TaskProgress {
  key: string;
  done: number;
  total: number;
  current?: string | null;
}
export const isTaskProgress = shapeCheck<TaskProgress>({
  key: 'string',
  done: 'number',
  total: 'number',
  current: 'string?',
});

export interface BackgroundSummaryState {
  enabled: boolean;
  paused_by_user: boolean;
  stopped_by_user: boolean;
  done: number;
  total: number;
  current_folder_path: string | null;
  current_folder_done: number;
  current_folder_total: number;
  current: string | null;
  pause_reason: string | null;
}
export const isBackgroundSummaryState = shapeCheck<BackgroundSummaryState>({
  enabled: 'boolean',
  paused_by_user: 'boolean',
  stopped_by_user: 'boolean',
  done: 'number',
  total: 'number',
  current_folder_path: 'string?',
  current: 'string?',
  pause_reason: 'string?',
});

export interface HardwareInfo {
  total_ram_mb: number;
  available_ram_mb: number;
  cpu_model: string;
  cpu_cores: number;
  gpu_available: boolean;
  gpu_description: string;
  recommended_profile: string;
  recommended_reason: string;
}
export const isHardwareInfo = shapeCheck<HardwareInfo>({
  total_ram_mb: 'number',
  cpu_model: 'string',
  cpu_cores: 'number',
  gpu_available: 'boolean',
  recommended_profile: 'string',
});

export type FeatureName = 'rag' | 'summaries' | 'rename' | 'whisper' | 'video';
export interface PerformanceInfo {
  profile: string;
  features: Record<string, boolean>;
}
export const isPerformanceInfo = shapeCheck<PerformanceInfo>({ profile: 'string', features: 'object' });

export interface SearchHistoryRow {
  id: number;
  query: string;
  mode: string;
  result_count: number;
  search_time_ms: number;
  created_at: string;
}
export const isSearchHistoryRow = shapeCheck<SearchHistoryRow>({
  id: 'number',
  query: 'string',
  mode: 'string',
});

export interface SavedView {
  id: number;
  name: string;
  filters_json: string;
  created_at: string;
}
export const isSavedView = shapeCheck<SavedView>({ id: 'number', name: 'string', filters_json: 'string' });

export interface QueryAnalysis {
  intent: string;
  suggested_extensions: string[];
}
export const isQueryAnalysis = shapeCheck<QueryAnalysis>({ intent: 'any', suggested_extensions: 'array' });

export interface FileChunk {
  text: string;
  source_location: string | null;
  chunk_index?: number;
}
export const isFileChunk = shapeCheck<FileChunk>({ text: 'string', source_location: 'string?' });

export interface ModelDownloadProgress {
  key: string;
  filename: string;
  downloaded: number;
  total: number;
  done: boolean;
}
export const isModelDownloadProgress = shapeCheck<ModelDownloadProgress>({
  key: 'string',
  filename: 'string?',
  downloaded: 'number',
  total: 'number',
  done: 'boolean',
});

export interface WatcherEvent {
  event_type: string;
  path: string;
  files_processed: number;
}
export const isWatcherEvent = shapeCheck<WatcherEvent>({ event_type: 'string', path: 'string?' });

export interface PanicLogStatus {
  exists: boolean;
  seen: boolean;
}
export const isPanicLogStatus = shapeCheck<PanicLogStatus>({ exists: 'boolean', seen: 'boolean' });

export type AppMode = 'active' | 'performance' | 'gaming';
export const APP_MODES: readonly AppMode[] = ['active', 'performance', 'gaming'];
export function isAppMode(value: unknown): value is AppMode {
  return typeof value === 'string' && (APP_MODES as readonly string[]).includes(value);
}

export type IndexingSpeed = 'auto' | 'quiet' | 'balanced' | 'fast';
export const INDEXING_SPEEDS: readonly IndexingSpeed[] = ['auto', 'quiet', 'balanced', 'fast'];
export function isIndexingSpeed(value: unknown): value is IndexingSpeed {
  return typeof value === 'string' && (INDEXING_SPEEDS as readonly string[]).includes(value);
}

/** The passage location a result or chunk carries as JSON text, or null when it has none or
 * the text is not a location. */
export interface SourceLocation {
  type: string;
  value: number;
}
export function parseSourceLocation(text: unknown): SourceLocation | null {
  let v: unknown = text;
  if (typeof text === 'string') {
    try {
      v = JSON.parse(text);
    } catch {
      return null;
    }
  }
  if (isObject(v) && typeof v.type === 'string' && typeof v.value === 'number') {
    return { type: v.type, value: v.value };
  }
  return null;
}

/** One local model as `get_model_status` lists it. */
export interface ModelRecord {
  key: string;
  label: string;
  feature: string;
  size_mb: number;
  applies: boolean;
  loaded: boolean;
  on_disk: boolean;
  lazy: boolean;
  failed?: boolean;
  error?: string | null;
}
export const isModelRecord = shapeCheck<ModelRecord>({
  key: 'string',
  label: 'string',
  feature: 'string',
  size_mb: 'number',
  applies: 'boolean',
  loaded: 'boolean',
  on_disk: 'boolean',
  lazy: 'boolean',
  failed: 'boolean?',
  error: 'string?',
});

/** What an "llm-status" event or `llm_status` says; every key may be missing. */
export interface LlmStatus {
  loaded?: boolean;
  loading?: boolean;
  model_id?: string | null;
  error?: string | null;
}
export const isLlmStatus = shapeCheck<LlmStatus>({
  loaded: 'boolean?',
  loading: 'boolean?',
  model_id: 'string?',
  error: 'string?',
});

export interface ModelInfo {
  device_type: string;
  ready?: boolean;
}
export const isModelInfo = shapeCheck<ModelInfo>({ device_type: 'string', ready: 'boolean?' });

export interface WatcherStatus {
  active: boolean;
  watched_folders?: number;
}
export const isWatcherStatus = shapeCheck<WatcherStatus>({ active: 'boolean', watched_folders: 'number?' });

/** One recently indexed file of `get_recent_files`. */
export interface RecentFile {
  id: number;
  path: string;
  filename: string;
  extension: string;
  indexed_at: string | null;
}
export const isRecentFile = shapeCheck<RecentFile>({
  id: 'number',
  path: 'string',
  filename: 'string',
  extension: 'string',
  indexed_at: 'string?',
});

export interface RecentFilesPage {
  files: unknown[];
  total: number;
}
export const isRecentFilesPage = shapeCheck<RecentFilesPage>({ files: 'array', total: 'number' });

/** The answer to a sent problem report. */
export interface BugReportAnswer {
  thread_number: number;
  portal_url?: string | null;
}
export const isBugReportAnswer = shapeCheck<BugReportAnswer>({ thread_number: 'number', portal_url: 'string?' });

/** A report's thread number as the page shows it ("#12"): only a whole number is one; any
 * other value leaves the number out. */
export function shownThreadNumber(n: unknown): number | null {
  return typeof n === 'number' && Number.isInteger(n) ? n : null;
}

/** What "auto-report-sent" carries. */
export interface AutoReportSent {
  category: string;
  thread_number?: number | null;
}
export const isAutoReportSent = shapeCheck<AutoReportSent>({ category: 'string', thread_number: 'number?' });
