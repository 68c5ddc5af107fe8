// The command client: one wrapper per back-end command, so that every command name and
// argument key is spelled in one place (the `Commands` map below, which the fake back end of
// the unit tests is typed by, and which a build test compares with the back end's command
// table). It holds no state, never catches and never retries: a result arrives unchanged and
// a failure rejects with the back end's error string. Results are typed by what the back end
// promises; the store checks each record's shape where it enters.
import type {
  AppMode,
  BackgroundSummaryState,
  BackgroundTaskInfo,
  FileChunk,
  FolderRecord,
  HardwareInfo,
  HotkeyPair,
  IndexingProgress,
  IndexingSpeed,
  ModelDownloadProgress,
  PanicLogStatus,
  PerformanceInfo,
  QueryAnalysis,
  QueueItem,
  SavedView,
  SearchHistoryRow,
  SearchResult,
  SimilarHit,
  Settings,
  Stats,
  TaskProgress,
  WatcherEvent,
} from './backend';
import { invoke, listen, type UnlistenFn } from './shell/core';

export const HOTKEY_PRESSED_EVENT = 'hotkey-pressed';
export const INDEXING_SPEED_EVENT = 'indexing-speed';
export const SUMMARY_PROGRESS_EVENT = 'summary-progress';
export const REPORT_MAX_FILES = 5;
export const REPORT_ATTACHMENT_EXTS = [
  'png', 'jpg', 'jpeg', 'webp', 'gif', 'mp4', 'mov', 'txt', 'log', 'pdf', 'docx', 'xlsx', 'pptx', 'csv',
] as const;

export interface FolderAiFlags {
  transcribe_audio?: boolean;
  analyze_video?: boolean;
  max_media_minutes?: number;
}

export interface ChatJobRequest {
  conversationId: string;
  jobId: string;
  question: string;
  history?: unknown[] | null;
  pinnedFileIds?: number[] | null;
}

/** The search-filter object sent with every search (see `DEFAULT_FILTERS`). */
export type SearchFilters = Record<string, unknown> & { mode: string };

type NoArgs = undefined;

/** Every command a page may call: its argument object (keys as sent) and its result. */
export interface Commands {
  // Windows, tray, hand-over of search text and developer hooks of the shell.
  show_search_overlay: { args: NoArgs; result: null };
  dismiss_overlay: { args: NoArgs; result: null };
  open_main_window: { args: NoArgs; result: null };
  quit_app: { args: NoArgs; result: null };
  list_monitors: { args: NoArgs; result: unknown[] };
  get_overlay_monitor: { args: NoArgs; result: unknown };
  set_overlay_monitor: { args: { monitor: unknown }; result: null };
  show_tray_popup: { args: NoArgs; result: null };
  hide_tray_popup: { args: NoArgs; result: null };
  take_pending_service_query: { args: NoArgs; result: string | null };
  dev_driver_result: { args: { id: number; ok: boolean; json: string }; result: null };
  // Folders and indexing control.
  add_folder: { args: { path: string }; result: number };
  add_folder_scheduled: { args: { path: string; scheduledAtMs: number }; result: number };
  add_folder_scoped: { args: { path: string; scope: string }; result: null };
  add_whole_pc: { args: { groups: string[] }; result: number };
  apply_type_groups: { args: { groups: string[] }; result: string[] };
  backfill_ai_metadata: { args: NoArgs; result: number };
  cancel_active_indexing: { args: NoArgs; result: null };
  cancel_background_task: { args: NoArgs; result: null };
  clear_all_data: { args: NoArgs; result: null };
  clear_index: { args: NoArgs; result: null };
  dismiss_pending_migration: { args: NoArgs; result: null };
  estimate_scope: { args: { groups: string[] }; result: unknown };
  get_background_task: { args: NoArgs; result: BackgroundTaskInfo | null };
  get_disabled_extensions: { args: NoArgs; result: string[] };
  get_extension_counts: { args: NoArgs; result: unknown[] };
  get_folder_extension_breakdown: { args: { path: string }; result: unknown[] };
  get_folders: { args: NoArgs; result: FolderRecord[] };
  get_global_active_hours: { args: NoArgs; result: unknown };
  get_home_folder_roots: { args: { groups: string[] }; result: string[] };
  get_index_queue: { args: NoArgs; result: QueueItem[] };
  get_indexing_speed: { args: NoArgs; result: IndexingSpeed };
  get_pending_migration: { args: NoArgs; result: unknown };
  get_schedule: { args: NoArgs; result: unknown };
  get_semantic_backfill_active: { args: NoArgs; result: boolean };
  get_semantic_indexing_enabled: { args: NoArgs; result: boolean };
  get_stats: { args: NoArgs; result: Stats };
  get_type_groups: { args: NoArgs; result: unknown[] };
  get_watcher_status: { args: NoArgs; result: { active: boolean; watched_folders: number } };
  heal_clip_vectors: { args: NoArgs; result: null };
  index_directory: { args: { path: string }; result: number };
  initialize_pipeline: { args: NoArgs; result: unknown };
  is_pipeline_ready: { args: NoArgs; result: boolean };
  pause_indexing: { args: NoArgs; result: null };
  promote_in_index_queue: { args: { path: string }; result: unknown };
  reindex_scanned_pdfs: { args: NoArgs; result: unknown };
  remove_folder: { args: { path: string }; result: null };
  remove_from_index_queue: { args: { path: string }; result: boolean };
  reorder_index_queue: { args: { newOrder: string[] }; result: null };
  resume_indexing: { args: NoArgs; result: null };
  scrub_blip_artifacts_command: { args: NoArgs; result: unknown };
  set_app_watcher_enabled: { args: { enabled: boolean }; result: null };
  set_disabled_extensions: { args: { extensions: string[] }; result: null };
  set_folder_watcher_enabled: { args: { path: string; enabled: boolean }; result: null };
  set_global_active_hours: { args: { enabled: boolean; startMin: number; endMin: number }; result: null };
  set_indexing_speed: { args: { speed: string }; result: null };
  set_semantic_indexing_enabled: { args: { enabled: boolean }; result: null };
  stop_indexing: { args: NoArgs; result: null };
  update_folder_active_hours: {
    args: { path: string; startMin: number | null; endMin: number | null };
    result: null;
  };
  update_folder_ai_flags: {
    args: { path: string; transcribeAudio?: boolean; analyzeVideo?: boolean; maxMediaMinutes?: number };
    result: null;
  };
  update_folder_priority: { args: { path: string; priority: number }; result: null };
  update_schedule: { args: { enabled: boolean; intervalHours: number; time: string }; result: null };
  // Search, files and previews.
  analyze_query: { args: { query: string }; result: QueryAnalysis };
  caption_image: { args: { fileId: number; forceRegenerate: boolean }; result: string };
  clear_search_history: { args: NoArgs; result: null };
  decode_audio_preview: { args: { path: string }; result: string };
  delete_view: { args: { id: number }; result: null };
  find_all_duplicates: { args: { threshold: number }; result: unknown };
  find_duplicates: { args: NoArgs; result: unknown };
  find_similar_files: { args: { fileId: number; topK: number }; result: SimilarHit[] };
  generate_exotic_thumbnail: { args: { path: string }; result: string };
  get_distinct_metadata_values: { args: { field: string }; result: string[] };
  get_file_chunks: { args: { fileId: number }; result: FileChunk[] };
  get_file_metadata: { args: { fileId: number }; result: unknown };
  get_image_thumbnail: { args: { path: string }; result: string };
  get_ocr_words: { args: { fileId: number }; result: unknown[] | null };
  get_recent_files: { args: { limit: number; offset: number }; result: { files: unknown[]; total: number } };
  get_search_history: { args: NoArgs; result: SearchHistoryRow[] };
  get_search_prefs: { args: NoArgs; result: string | null };
  list_views: { args: NoArgs; result: SavedView[] };
  open_file: { args: { path: string }; result: null };
  open_file_at_page: { args: { path: string; page?: number | null }; result: null };
  open_folder: { args: { path: string }; result: null };
  quick_look: { args: { path: string }; result: null };
  read_sheet_window: {
    args: { path: string; sheetIndex: number; rowStart: number; rowCount: number };
    result: unknown;
  };
  rename_file: { args: { fileId: number; newName: string }; result: unknown };
  save_view: { args: { name: string; filtersJson: string }; result: null };
  search: { args: { query: string; topK: number; filters: SearchFilters }; result: SearchResult[] };
  set_search_prefs: { args: { prefs: string }; result: null };
  suggest_rename: { args: { fileId: number }; result: string[] };
  trash_files: { args: { paths: string[] }; result: unknown };
  // Questions, chat jobs and background summaries.
  cancel_active_llm_work: { args: NoArgs; result: null };
  cancel_chat_job: { args: { jobId: string; conversationId: string }; result: null };
  delete_chat_conversation: { args: { conversationId: string }; result: null };
  enqueue_chat: {
    args: {
      conversationId: string;
      jobId: string;
      question: string;
      history: unknown[] | null;
      pinnedFileIds: number[] | null;
    };
    result: unknown;
  };
  get_background_summary_state: { args: NoArgs; result: BackgroundSummaryState };
  get_chat_conversation: { args: { conversationId: string }; result: unknown };
  get_summary_interrupt_count: { args: NoArgs; result: number };
  list_recent_chat_conversations: { args: { limit?: number | null }; result: unknown[] };
  pause_background_summary: { args: NoArgs; result: null };
  qa_query: {
    args: { qaId: string; question: string; history?: unknown[] | null; pinnedFileIds?: number[] | null };
    result: unknown;
  };
  regenerate_all_summaries: { args: NoArgs; result: { cleared: number } };
  resume_background_summary: { args: NoArgs; result: null };
  stop_background_summary: { args: NoArgs; result: null };
  suggest_followups: { args: { question: string; answer: string }; result: string[] };
  summarize_file: { args: { fileId: number; forceRegenerate: boolean }; result: string };
  // Settings, hot keys, app modes, profiles and models.
  cycle_app_mode: { args: NoArgs; result: AppMode };
  download_cuda_pack: { args: NoArgs; result: unknown };
  ensure_llm_loaded: { args: NoArgs; result: unknown };
  full_disk_access_granted: { args: NoArgs; result: boolean };
  get_app_mode: { args: NoArgs; result: AppMode };
  get_cuda_pack_status: { args: NoArgs; result: unknown };
  get_hardware_info: { args: NoArgs; result: HardwareInfo };
  get_hotkey_gate_status: { args: NoArgs; result: unknown };
  get_hotkey_press_count: { args: NoArgs; result: number };
  get_media_transcription_available: { args: NoArgs; result: boolean };
  get_mode_toggle_hotkey: { args: NoArgs; result: string };
  get_model_info: { args: NoArgs; result: unknown };
  get_model_loaded_status: { args: NoArgs; result: Record<string, boolean> };
  get_model_status: { args: NoArgs; result: unknown[] };
  get_performance_profile: { args: NoArgs; result: PerformanceInfo };
  get_settings: { args: NoArgs; result: Settings };
  get_setup_completed: { args: NoArgs; result: boolean };
  get_update_channel: { args: NoArgs; result: unknown };
  llm_load: { args: { modelId?: string | null }; result: unknown };
  llm_status: { args: NoArgs; result: unknown };
  llm_unload: { args: NoArgs; result: null };
  load_custom_model: { args: { path: string }; result: unknown };
  open_full_disk_access_settings: { args: NoArgs; result: null };
  remove_cuda_pack: { args: NoArgs; result: null };
  retry_model_download: { args: { modelKey: string }; result: null };
  revert_to_default_model: { args: NoArgs; result: unknown };
  set_app_mode: { args: { mode: string }; result: AppMode };
  set_feature_enabled: { args: { feature: string; enabled: boolean }; result: null };
  set_hotkey_gate_setup_complete: { args: { complete: boolean }; result: null };
  set_mode_toggle_hotkey: { args: { hotkey: string }; result: null };
  set_performance_profile: { args: { profile: string; source: string }; result: null };
  set_setup_completed: { args: { completed: boolean }; result: null };
  set_update_channel: { args: { channel: string }; result: null };
  toggle_gpu: { args: { enabled: boolean }; result: unknown };
  update_hotkeys: { args: { primary: string; secondary: string | null }; result: HotkeyPair };
  update_settings: { args: { settings: Partial<Settings> }; result: null };
  // Diagnostics, reports and developer hooks.
  build_diagnostics_preview: { args: { redact: boolean }; result: unknown };
  dev_verify_log: { args: { message: string }; result: null };
  dev_verify_mode: { args: NoArgs; result: string | null };
  mark_panic_seen: { args: NoArgs; result: null };
  open_data_folder: { args: NoArgs; result: null };
  open_log_folder: { args: NoArgs; result: null };
  panic_log_status: { args: NoArgs; result: PanicLogStatus };
  submit_bug_report: { args: { req: unknown }; result: unknown };
}

export type CommandName = keyof Commands;
export type CommandArgs<C extends CommandName> = Commands[C]['args'];
export type CommandResult<C extends CommandName> = Commands[C]['result'];

/** Calls a command by its name with its typed argument object. */
function call<C extends CommandName>(
  cmd: C,
  ...args: CommandArgs<C> extends undefined ? [] : [CommandArgs<C>]
): Promise<CommandResult<C>> {
  return invoke<CommandResult<C>>(cmd, args[0] as Record<string, unknown> | undefined);
}

// Wrappers that do more than pass their parameters through.
export function findSimilarFiles(fileId: number, topK?: number) {
  return call('find_similar_files', { fileId, topK: topK ?? 20 });
}
export function updateHotkeys(primary: string, secondary?: string | null) {
  return call('update_hotkeys', { primary, secondary: secondary ? secondary : null });
}
export function updateFolderAiFlags(path: string, flags: FolderAiFlags) {
  return call('update_folder_ai_flags', {
    path,
    transcribeAudio: flags.transcribe_audio,
    analyzeVideo: flags.analyze_video,
    maxMediaMinutes: flags.max_media_minutes,
  });
}
export function enqueueChat(job: ChatJobRequest) {
  return call('enqueue_chat', {
    conversationId: job.conversationId,
    jobId: job.jobId,
    question: job.question,
    history: job.history ?? null,
    pinnedFileIds: job.pinnedFileIds ?? null,
  });
}
export async function getUpdateChannel(): Promise<'stable' | 'beta'> {
  const channel = await call('get_update_channel');
  return channel === 'beta' ? 'beta' : 'stable';
}
export function setPerformanceProfile(profile: string, source?: string) {
  return call('set_performance_profile', { profile, source: source ?? 'user' });
}
export function getRecentFiles(limit: number, offset?: number) {
  return call('get_recent_files', { limit, offset: offset ?? 0 });
}
export function quickLookFile(path: string) {
  return call('quick_look', { path });
}

// Windows.
export const showSearchOverlay = () => call('show_search_overlay');
export const dismissOverlay = () => call('dismiss_overlay');
export const openMainWindow = () => call('open_main_window');
export const quitApp = () => call('quit_app');
export const listMonitors = () => call('list_monitors');
export const getOverlayMonitor = () => call('get_overlay_monitor');
export const setOverlayMonitor = (monitor: unknown) => call('set_overlay_monitor', { monitor });
export const showTrayPopup = () => call('show_tray_popup');
export const hideTrayPopup = () => call('hide_tray_popup');
export const takePendingServiceQuery = () => call('take_pending_service_query');
export const devDriverResult = (id: number, ok: boolean, json: string) =>
  call('dev_driver_result', { id, ok, json });

// Folders and indexing control.
export const addFolder = (path: string) => call('add_folder', { path });
export const addFolderScoped = (path: string, scope: string) => call('add_folder_scoped', { path, scope });
export const addFolderScheduled = (path: string, scheduledAtMs: number) =>
  call('add_folder_scheduled', { path, scheduledAtMs });
export const addWholePc = (groups: string[]) => call('add_whole_pc', { groups });
export const applyTypeGroups = (groups: string[]) => call('apply_type_groups', { groups });
export const getHomeFolderRoots = (groups: string[]) => call('get_home_folder_roots', { groups });
export const estimateScope = (groups: string[]) => call('estimate_scope', { groups });
export const getTypeGroups = () => call('get_type_groups');
export const removeFolder = (path: string) => call('remove_folder', { path });
export const getFolders = () => call('get_folders');
export const getStats = () => call('get_stats');
export const indexDirectory = (path: string) => call('index_directory', { path });
export const getIndexQueue = () => call('get_index_queue');
export const removeFromIndexQueue = (path: string) => call('remove_from_index_queue', { path });
export const reorderIndexQueue = (newOrder: string[]) => call('reorder_index_queue', { newOrder });
export const promoteInIndexQueue = (path: string) => call('promote_in_index_queue', { path });
export const pauseIndexing = () => call('pause_indexing');
export const resumeIndexing = () => call('resume_indexing');
export const stopIndexing = () => call('stop_indexing');
export const cancelActiveIndexing = () => call('cancel_active_indexing');
export const getIndexingSpeed = () => call('get_indexing_speed');
export const setIndexingSpeed = (speed: string) => call('set_indexing_speed', { speed });
export const getGlobalActiveHours = () => call('get_global_active_hours');
export const setGlobalActiveHours = (enabled: boolean, startMin: number, endMin: number) =>
  call('set_global_active_hours', { enabled, startMin, endMin });
export const updateFolderActiveHours = (path: string, startMin: number | null, endMin: number | null) =>
  call('update_folder_active_hours', { path, startMin, endMin });
export const updateFolderPriority = (path: string, priority: number) =>
  call('update_folder_priority', { path, priority });
export const getSchedule = () => call('get_schedule');
export const updateSchedule = (enabled: boolean, intervalHours: number, time: string) =>
  call('update_schedule', { enabled, intervalHours, time });
export const getWatcherStatus = () => call('get_watcher_status');
export const setAppWatcherEnabled = (enabled: boolean) => call('set_app_watcher_enabled', { enabled });
export const setFolderWatcherEnabled = (path: string, enabled: boolean) =>
  call('set_folder_watcher_enabled', { path, enabled });
export const getDisabledExtensions = () => call('get_disabled_extensions');
export const setDisabledExtensions = (extensions: string[]) => call('set_disabled_extensions', { extensions });
export const getExtensionCounts = () => call('get_extension_counts');
export const getFolderExtensionBreakdown = (path: string) => call('get_folder_extension_breakdown', { path });
export const getSemanticIndexingEnabled = () => call('get_semantic_indexing_enabled');
export const setSemanticIndexingEnabled = (enabled: boolean) =>
  call('set_semantic_indexing_enabled', { enabled });
export const getSemanticBackfillActive = () => call('get_semantic_backfill_active');
export const healClipVectors = () => call('heal_clip_vectors');
export const backfillAiMetadata = () => call('backfill_ai_metadata');
export const reindexScannedPdfs = () => call('reindex_scanned_pdfs');
export const scrubBlipArtifactsCommand = () => call('scrub_blip_artifacts_command');
export const getBackgroundTask = () => call('get_background_task');
export const cancelBackgroundTask = () => call('cancel_background_task');
export const getPendingMigration = () => call('get_pending_migration');
export const dismissPendingMigration = () => call('dismiss_pending_migration');
export const initializePipeline = () => call('initialize_pipeline');
export const isPipelineReady = () => call('is_pipeline_ready');
export const clearIndex = () => call('clear_index');
export const clearAllData = () => call('clear_all_data');

// Search, files and previews.
export const search = (query: string, topK: number, filters: SearchFilters) =>
  call('search', { query, topK, filters });
export const analyzeQuery = (query: string) => call('analyze_query', { query });
export const getSearchHistory = () => call('get_search_history');
export const clearSearchHistory = () => call('clear_search_history');
export const getSearchPrefs = () => call('get_search_prefs');
export const setSearchPrefs = (prefs: string) => call('set_search_prefs', { prefs });
export const saveView = (name: string, filtersJson: string) => call('save_view', { name, filtersJson });
export const listViews = () => call('list_views');
export const deleteView = (id: number) => call('delete_view', { id });
export const getDistinctMetadataValues = (field: string) => call('get_distinct_metadata_values', { field });
export const findAllDuplicates = (threshold: number) => call('find_all_duplicates', { threshold });
export const openFile = (path: string) => call('open_file', { path });
export const openFolder = (path: string) => call('open_folder', { path });
export const trashFiles = (paths: string[]) => call('trash_files', { paths });
export const renameFile = (fileId: number, newName: string) => call('rename_file', { fileId, newName });
export const suggestRename = (fileId: number) => call('suggest_rename', { fileId });
export const getImageThumbnail = (path: string) => call('get_image_thumbnail', { path });
export const generateExoticThumbnail = (path: string) => call('generate_exotic_thumbnail', { path });
export const decodeAudioPreview = (path: string) => call('decode_audio_preview', { path });
export const readSheetWindow = (path: string, sheetIndex: number, rowStart: number, rowCount: number) =>
  call('read_sheet_window', { path, sheetIndex, rowStart, rowCount });
export const getOcrWords = (fileId: number) => call('get_ocr_words', { fileId });
export const getFileChunks = (fileId: number) => call('get_file_chunks', { fileId });
export const getFileMetadata = (fileId: number) => call('get_file_metadata', { fileId });
export const captionImage = (fileId: number, forceRegenerate: boolean) =>
  call('caption_image', { fileId, forceRegenerate });

// Questions, chat jobs and background summaries.
export const cancelChatJob = (jobId: string, conversationId: string) =>
  call('cancel_chat_job', { jobId, conversationId });
export const getChatConversation = (conversationId: string) => call('get_chat_conversation', { conversationId });
export const deleteChatConversation = (conversationId: string) =>
  call('delete_chat_conversation', { conversationId });
export const summarizeFile = (fileId: number, forceRegenerate: boolean) =>
  call('summarize_file', { fileId, forceRegenerate });
export const suggestFollowups = (question: string, answer: string) =>
  call('suggest_followups', { question, answer });
export const getBackgroundSummaryState = () => call('get_background_summary_state');
export const pauseBackgroundSummary = () => call('pause_background_summary');
export const resumeBackgroundSummary = () => call('resume_background_summary');
export const stopBackgroundSummary = () => call('stop_background_summary');
export const regenerateAllSummaries = () => call('regenerate_all_summaries');
export const getSummaryInterruptCount = () => call('get_summary_interrupt_count');

// Settings.
export const getSettings = () => call('get_settings');
/** Sends the keys it is given; the back end writes only those. */
export const updateSettings = (settings: Partial<Settings>) => call('update_settings', { settings });

// Hot keys and the first-run gate.
export const getModeToggleHotkey = () => call('get_mode_toggle_hotkey');
export const setModeToggleHotkey = (hotkey: string) => call('set_mode_toggle_hotkey', { hotkey });
export const getHotkeyGateStatus = () => call('get_hotkey_gate_status');
export const getHotkeyPressCount = () => call('get_hotkey_press_count');
export const setHotkeyGateSetupComplete = (complete: boolean) =>
  call('set_hotkey_gate_setup_complete', { complete });
export const getSetupCompleted = () => call('get_setup_completed');
export const setSetupCompleted = (completed: boolean) => call('set_setup_completed', { completed });

// App mode.
export const getAppMode = () => call('get_app_mode');
export const setAppMode = (mode: string) => call('set_app_mode', { mode });
export const cycleAppMode = () => call('cycle_app_mode');

// Performance profile and features.
export const getPerformanceProfile = () => call('get_performance_profile');
export const setFeatureEnabled = (feature: string, enabled: boolean) =>
  call('set_feature_enabled', { feature, enabled });

// Update channel and disk access.
export const setUpdateChannel = (channel: string) => call('set_update_channel', { channel });
export const fullDiskAccessGranted = () => call('full_disk_access_granted');
export const openFullDiskAccessSettings = () => call('open_full_disk_access_settings');

// Models.
export const getModelStatus = () => call('get_model_status');
export const getModelInfo = () => call('get_model_info');
export const getModelLoadedStatus = () => call('get_model_loaded_status');
export const getHardwareInfo = () => call('get_hardware_info');
export const getMediaTranscriptionAvailable = () => call('get_media_transcription_available');
export const retryModelDownload = (modelKey: string) => call('retry_model_download', { modelKey });
export const loadCustomModel = (path: string) => call('load_custom_model', { path });
export const revertToDefaultModel = () => call('revert_to_default_model');
export const toggleGpu = (enabled: boolean) => call('toggle_gpu', { enabled });
export const ensureLlmLoaded = () => call('ensure_llm_loaded');
export const llmStatus = () => call('llm_status');
export const llmLoad = (modelId?: string | null) => call('llm_load', { modelId });
export const llmUnload = () => call('llm_unload');
export const getCudaPackStatus = () => call('get_cuda_pack_status');
export const downloadCudaPack = () => call('download_cuda_pack');
export const removeCudaPack = () => call('remove_cuda_pack');

// Diagnostics and developer hooks.
export const buildDiagnosticsPreview = (redact: boolean) => call('build_diagnostics_preview', { redact });
export const submitBugReport = (req: unknown) => call('submit_bug_report', { req });
export const openLogFolder = () => call('open_log_folder');
export const openDataFolder = () => call('open_data_folder');
export const panicLogStatus = () => call('panic_log_status');
export const markPanicSeen = () => call('mark_panic_seen');
export const devVerifyMode = () => call('dev_verify_mode');
export const devVerifyLog = (message: string) => call('dev_verify_log', { message });

/** The events the back end sends to the pages, with the payload each carries. Receivers still
 * check a record's shape before they keep it. */
export interface Events {
  'indexing-progress': IndexingProgress;
  'watcher-event': WatcherEvent;
  'indexing-speed': IndexingSpeed;
  'summary-progress': unknown;
  'hotkey-pressed': number;
  'hotkey-changed': HotkeyPair;
  'app-mode': AppMode;
  'task-state': BackgroundTaskInfo | null;
  'task-progress': TaskProgress;
  'background-summary-state': BackgroundSummaryState;
  'index-queue-state': QueueItem[];
  'indexing-resumed-on-launch': number;
  'ai-summary-resumed-on-launch': number;
  'model-download-progress': ModelDownloadProgress;
  'model-status': string;
  'clip-status': string;
  'captioner-status': string;
  'llm-status': unknown;
  'first-run-setup-incomplete': null;
  'folder-cleanup-complete': { path: string };
  'data-cleared': unknown;
  'overlay-shown': null;
  'auto-report-sent': unknown;
  'navigate-to-settings': unknown;
  'performance-profile-changed': unknown;
  // Chat jobs: the job record on every change and when it ends, and its progress steps.
  'chat-job-update': unknown;
  'chat-job-done': unknown;
  'chat-job-step': unknown;
}
export type EventName = keyof Events;

/** Subscribes this page to `name`; the callback receives the payload alone. Resolves with the
 * unsubscribe function. */
export function onEvent<E extends EventName>(name: E, callback: (payload: Events[E]) => void): Promise<UnlistenFn> {
  return listen<Events[E]>(name, (e) => callback(e.payload));
}

export const onIndexingProgress = (callback: (payload: IndexingProgress) => void) =>
  onEvent('indexing-progress', callback);
export const onWatcherEvent = (callback: (payload: WatcherEvent) => void) => onEvent('watcher-event', callback);
export const onIndexingSpeedChanged = (callback: (payload: IndexingSpeed) => void) =>
  onEvent(INDEXING_SPEED_EVENT, callback);
export const onSummaryProgress = (callback: (payload: unknown) => void) => onEvent(SUMMARY_PROGRESS_EVENT, callback);
