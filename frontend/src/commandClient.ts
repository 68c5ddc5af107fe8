// The command client: one wrapper per back-end command, so that every command name and
// argument key is spelled in one place. It holds no state, never catches and never retries:
// a result arrives unchanged and a failure rejects with the back end's error string.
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

// Wrappers that do more than pass their parameters through.
export function findSimilarFiles(fileId: number, topK?: number): Promise<unknown> {
  return invoke('find_similar_files', { fileId, topK: topK ?? 20 });
}

export function updateHotkeys(primary: string, secondary?: string | null): Promise<null> {
  return invoke('update_hotkeys', { primary, secondary: secondary ? secondary : null });
}

export function updateFolderAiFlags(path: string, flags: FolderAiFlags): Promise<null> {
  return invoke('update_folder_ai_flags', {
    path,
    transcribeAudio: flags.transcribe_audio,
    analyzeVideo: flags.analyze_video,
    maxMediaMinutes: flags.max_media_minutes,
  });
}

export function enqueueChat(job: ChatJobRequest): Promise<unknown> {
  return invoke('enqueue_chat', {
    conversationId: job.conversationId,
    jobId: job.jobId,
    question: job.question,
    history: job.history ?? null,
    pinnedFileIds: job.pinnedFileIds ?? null,
  });
}

export async function getUpdateChannel(): Promise<'stable' | 'beta'> {
  const channel = await invoke('get_update_channel');
  return channel === 'beta' ? 'beta' : 'stable';
}

export function setPerformanceProfile(profile: string, source?: string): Promise<null> {
  return invoke('set_performance_profile', { profile, source: source ?? 'user' });
}

export function getRecentFiles(limit: number, offset?: number): Promise<unknown> {
  return invoke('get_recent_files', { limit, offset: offset ?? 0 });
}

export function quickLookFile(path: string): Promise<null> {
  return invoke('quick_look', { path });
}

// Window commands.
export function showSearchOverlay(): Promise<unknown> {
  return invoke('show_search_overlay');
}
export function listMonitors(): Promise<unknown> {
  return invoke('list_monitors');
}
export function getOverlayMonitor(): Promise<unknown> {
  return invoke('get_overlay_monitor');
}
export function setOverlayMonitor(monitor: unknown): Promise<unknown> {
  return invoke('set_overlay_monitor', { monitor });
}
export function takePendingServiceQuery(): Promise<unknown> {
  return invoke('take_pending_service_query');
}

// Folders and indexing control.
export function addFolder(path: unknown): Promise<unknown> {
  return invoke('add_folder', { path });
}
export function addFolderScoped(path: unknown, scope: unknown): Promise<unknown> {
  return invoke('add_folder_scoped', { path, scope });
}
export function addFolderScheduled(path: unknown, scheduledAtMs: unknown): Promise<unknown> {
  return invoke('add_folder_scheduled', { path, scheduledAtMs });
}
export function addWholePc(groups: unknown): Promise<unknown> {
  return invoke('add_whole_pc', { groups });
}
export function applyTypeGroups(groups: unknown): Promise<unknown> {
  return invoke('apply_type_groups', { groups });
}
export function getHomeFolderRoots(groups: unknown): Promise<unknown> {
  return invoke('get_home_folder_roots', { groups });
}
export function estimateScope(groups: unknown): Promise<unknown> {
  return invoke('estimate_scope', { groups });
}
export function getTypeGroups(): Promise<unknown> {
  return invoke('get_type_groups');
}
export function removeFolder(path: unknown): Promise<unknown> {
  return invoke('remove_folder', { path });
}
export function getFolders(): Promise<unknown> {
  return invoke('get_folders');
}
export function getStats(): Promise<unknown> {
  return invoke('get_stats');
}
export function indexDirectory(path: unknown): Promise<unknown> {
  return invoke('index_directory', { path });
}
export function getIndexQueue(): Promise<unknown> {
  return invoke('get_index_queue');
}
export function removeFromIndexQueue(path: unknown): Promise<unknown> {
  return invoke('remove_from_index_queue', { path });
}
export function reorderIndexQueue(newOrder: unknown): Promise<unknown> {
  return invoke('reorder_index_queue', { newOrder });
}
export function pauseIndexing(): Promise<unknown> {
  return invoke('pause_indexing');
}
export function resumeIndexing(): Promise<unknown> {
  return invoke('resume_indexing');
}
export function stopIndexing(): Promise<unknown> {
  return invoke('stop_indexing');
}
export function cancelActiveIndexing(): Promise<unknown> {
  return invoke('cancel_active_indexing');
}
export function getIndexingSpeed(): Promise<unknown> {
  return invoke('get_indexing_speed');
}
export function setIndexingSpeed(speed: unknown): Promise<unknown> {
  return invoke('set_indexing_speed', { speed });
}
export function getGlobalActiveHours(): Promise<unknown> {
  return invoke('get_global_active_hours');
}
export function setGlobalActiveHours(enabled: unknown, startMin: unknown, endMin: unknown): Promise<unknown> {
  return invoke('set_global_active_hours', { enabled, startMin, endMin });
}
export function updateFolderPriority(path: unknown, priority: unknown): Promise<unknown> {
  return invoke('update_folder_priority', { path, priority });
}
export function getWatcherStatus(): Promise<unknown> {
  return invoke('get_watcher_status');
}
export function setAppWatcherEnabled(enabled: unknown): Promise<unknown> {
  return invoke('set_app_watcher_enabled', { enabled });
}
export function setFolderWatcherEnabled(path: unknown, enabled: unknown): Promise<unknown> {
  return invoke('set_folder_watcher_enabled', { path, enabled });
}
export function getDisabledExtensions(): Promise<unknown> {
  return invoke('get_disabled_extensions');
}
export function setDisabledExtensions(extensions: unknown): Promise<unknown> {
  return invoke('set_disabled_extensions', { extensions });
}
export function getExtensionCounts(): Promise<unknown> {
  return invoke('get_extension_counts');
}
export function getFolderExtensionBreakdown(path: unknown): Promise<unknown> {
  return invoke('get_folder_extension_breakdown', { path });
}
export function getSemanticIndexingEnabled(): Promise<unknown> {
  return invoke('get_semantic_indexing_enabled');
}
export function setSemanticIndexingEnabled(enabled: unknown): Promise<unknown> {
  return invoke('set_semantic_indexing_enabled', { enabled });
}
export function getSemanticBackfillActive(): Promise<unknown> {
  return invoke('get_semantic_backfill_active');
}
export function healClipVectors(): Promise<unknown> {
  return invoke('heal_clip_vectors');
}
export function backfillAiMetadata(): Promise<unknown> {
  return invoke('backfill_ai_metadata');
}
export function getBackgroundTask(): Promise<unknown> {
  return invoke('get_background_task');
}
export function cancelBackgroundTask(): Promise<unknown> {
  return invoke('cancel_background_task');
}
export function getPendingMigration(): Promise<unknown> {
  return invoke('get_pending_migration');
}
export function dismissPendingMigration(): Promise<unknown> {
  return invoke('dismiss_pending_migration');
}
export function clearAllData(): Promise<unknown> {
  return invoke('clear_all_data');
}

// Search, files and previews.
export function search(query: unknown, topK: unknown, filters: unknown): Promise<unknown> {
  return invoke('search', { query, topK, filters });
}
export function analyzeQuery(query: unknown): Promise<unknown> {
  return invoke('analyze_query', { query });
}
export function getSearchHistory(): Promise<unknown> {
  return invoke('get_search_history');
}
export function clearSearchHistory(): Promise<unknown> {
  return invoke('clear_search_history');
}
export function getSearchPrefs(): Promise<unknown> {
  return invoke('get_search_prefs');
}
export function setSearchPrefs(prefs: unknown): Promise<unknown> {
  return invoke('set_search_prefs', { prefs });
}
export function saveView(name: unknown, filtersJson: unknown): Promise<unknown> {
  return invoke('save_view', { name, filtersJson });
}
export function listViews(): Promise<unknown> {
  return invoke('list_views');
}
export function deleteView(id: unknown): Promise<unknown> {
  return invoke('delete_view', { id });
}
export function getDistinctMetadataValues(field: unknown): Promise<unknown> {
  return invoke('get_distinct_metadata_values', { field });
}
export function findAllDuplicates(threshold: unknown): Promise<unknown> {
  return invoke('find_all_duplicates', { threshold });
}
export function openFile(path: unknown): Promise<unknown> {
  return invoke('open_file', { path });
}
export function openFolder(path: unknown): Promise<unknown> {
  return invoke('open_folder', { path });
}
export function trashFiles(paths: unknown): Promise<unknown> {
  return invoke('trash_files', { paths });
}
export function renameFile(fileId: unknown, newName: unknown): Promise<unknown> {
  return invoke('rename_file', { fileId, newName });
}
export function suggestRename(fileId: unknown): Promise<unknown> {
  return invoke('suggest_rename', { fileId });
}
export function getImageThumbnail(path: unknown): Promise<unknown> {
  return invoke('get_image_thumbnail', { path });
}
export function generateExoticThumbnail(path: unknown): Promise<unknown> {
  return invoke('generate_exotic_thumbnail', { path });
}
export function decodeAudioPreview(path: unknown): Promise<unknown> {
  return invoke('decode_audio_preview', { path });
}
export function readSheetWindow(path: unknown, sheetIndex: unknown, rowStart: unknown, rowCount: unknown): Promise<unknown> {
  return invoke('read_sheet_window', { path, sheetIndex, rowStart, rowCount });
}
export function getOcrWords(fileId: unknown): Promise<unknown> {
  return invoke('get_ocr_words', { fileId });
}
export function getFileChunks(fileId: unknown): Promise<unknown> {
  return invoke('get_file_chunks', { fileId });
}
export function getFileMetadata(fileId: unknown): Promise<unknown> {
  return invoke('get_file_metadata', { fileId });
}

// Chat jobs and background summaries.
export function cancelChatJob(jobId: unknown, conversationId: unknown): Promise<unknown> {
  return invoke('cancel_chat_job', { jobId, conversationId });
}
export function getChatConversation(conversationId: unknown): Promise<unknown> {
  return invoke('get_chat_conversation', { conversationId });
}
export function deleteChatConversation(conversationId: unknown): Promise<unknown> {
  return invoke('delete_chat_conversation', { conversationId });
}
export function getBackgroundSummaryState(): Promise<unknown> {
  return invoke('get_background_summary_state');
}
export function pauseBackgroundSummary(): Promise<unknown> {
  return invoke('pause_background_summary');
}
export function resumeBackgroundSummary(): Promise<unknown> {
  return invoke('resume_background_summary');
}
export function stopBackgroundSummary(): Promise<unknown> {
  return invoke('stop_background_summary');
}
export function regenerateAllSummaries(): Promise<unknown> {
  return invoke('regenerate_all_summaries');
}
export function getSummaryInterruptCount(): Promise<unknown> {
  return invoke('get_summary_interrupt_count');
}

// Settings.
export function getSettings(): Promise<unknown> {
  return invoke('get_settings');
}
export function updateSettings(settings: unknown): Promise<unknown> {
  return invoke('update_settings', { settings });
}

// Hot keys and the first-run gate.
export function getModeToggleHotkey(): Promise<unknown> {
  return invoke('get_mode_toggle_hotkey');
}
export function setModeToggleHotkey(hotkey: unknown): Promise<unknown> {
  return invoke('set_mode_toggle_hotkey', { hotkey });
}
export function getHotkeyGateStatus(): Promise<unknown> {
  return invoke('get_hotkey_gate_status');
}
export function setHotkeyGateSetupComplete(complete: unknown): Promise<unknown> {
  return invoke('set_hotkey_gate_setup_complete', { complete });
}
export function getSetupCompleted(): Promise<unknown> {
  return invoke('get_setup_completed');
}
export function setSetupCompleted(completed: unknown): Promise<unknown> {
  return invoke('set_setup_completed', { completed });
}

// App mode.
export function getAppMode(): Promise<unknown> {
  return invoke('get_app_mode');
}
export function setAppMode(mode: unknown): Promise<unknown> {
  return invoke('set_app_mode', { mode });
}
export function cycleAppMode(): Promise<unknown> {
  return invoke('cycle_app_mode');
}

// Performance profile and features.
export function getPerformanceProfile(): Promise<unknown> {
  return invoke('get_performance_profile');
}
export function setFeatureEnabled(feature: unknown, enabled: unknown): Promise<unknown> {
  return invoke('set_feature_enabled', { feature, enabled });
}

// Update channel and disk access.
export function setUpdateChannel(channel: unknown): Promise<unknown> {
  return invoke('set_update_channel', { channel });
}
export function fullDiskAccessGranted(): Promise<unknown> {
  return invoke('full_disk_access_granted');
}
export function openFullDiskAccessSettings(): Promise<unknown> {
  return invoke('open_full_disk_access_settings');
}

// Model status.
export function getModelStatus(): Promise<unknown> {
  return invoke('get_model_status');
}
export function getModelInfo(): Promise<unknown> {
  return invoke('get_model_info');
}
export function getHardwareInfo(): Promise<unknown> {
  return invoke('get_hardware_info');
}
export function getMediaTranscriptionAvailable(): Promise<unknown> {
  return invoke('get_media_transcription_available');
}

// Model downloads and reloads.
export function retryModelDownload(modelKey: unknown): Promise<unknown> {
  return invoke('retry_model_download', { modelKey });
}
export function loadCustomModel(path: unknown): Promise<unknown> {
  return invoke('load_custom_model', { path });
}
export function revertToDefaultModel(): Promise<unknown> {
  return invoke('revert_to_default_model');
}
export function toggleGpu(enabled: unknown): Promise<unknown> {
  return invoke('toggle_gpu', { enabled });
}

// Language model.
export function ensureLlmLoaded(): Promise<unknown> {
  return invoke('ensure_llm_loaded');
}
export function llmStatus(): Promise<unknown> {
  return invoke('llm_status');
}

// GPU runtime pack.
export function getCudaPackStatus(): Promise<unknown> {
  return invoke('get_cuda_pack_status');
}
export function downloadCudaPack(): Promise<unknown> {
  return invoke('download_cuda_pack');
}

// Diagnostics.
export function buildDiagnosticsPreview(redact: unknown): Promise<unknown> {
  return invoke('build_diagnostics_preview', { redact });
}
export function submitBugReport(req: unknown): Promise<unknown> {
  return invoke('submit_bug_report', { req });
}
export function openLogFolder(): Promise<unknown> {
  return invoke('open_log_folder');
}
export function openDataFolder(): Promise<unknown> {
  return invoke('open_data_folder');
}
export function panicLogStatus(): Promise<unknown> {
  return invoke('panic_log_status');
}
export function markPanicSeen(): Promise<unknown> {
  return invoke('mark_panic_seen');
}
export function devVerifyMode(): Promise<unknown> {
  return invoke('dev_verify_mode');
}
export function devVerifyLog(message: unknown): Promise<unknown> {
  return invoke('dev_verify_log', { message });
}

// Event subscriptions: each hands its callback the payload alone.
function onPayload<T>(event: string, callback: (payload: T) => void): Promise<UnlistenFn> {
  return listen<T>(event, (e) => callback(e.payload));
}

export function onIndexingProgress(callback: (payload: unknown) => void): Promise<UnlistenFn> {
  return onPayload('indexing-progress', callback);
}
export function onWatcherEvent(callback: (payload: unknown) => void): Promise<UnlistenFn> {
  return onPayload('watcher-event', callback);
}
export function onIndexingSpeedChanged(callback: (payload: unknown) => void): Promise<UnlistenFn> {
  return onPayload(INDEXING_SPEED_EVENT, callback);
}
export function onSummaryProgress(callback: (payload: unknown) => void): Promise<UnlistenFn> {
  return onPayload(SUMMARY_PROGRESS_EVENT, callback);
}
