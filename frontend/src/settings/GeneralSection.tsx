// The General section of the settings page: the advanced switch, the setup wizard, the theme,
// the overlay's display, the search hot keys, start at login, the file watcher, and the data
// rows (data folder, search history, clearing the index behind a confirmation). Every setting
// is read from and written through the store.
import {

  Eye,
  FolderOpen,
  History,
  Keyboard,
  Monitor,
  Moon,
  Power,
  RefreshCw,
  SlidersHorizontal,
  Trash2,
  Wand2,
} from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { acceptList, acceptRecord, isBackgroundSummaryState, isQueueItem } from '../backend';
import {
  clearAllData,
  clearSearchHistory,
  getBackgroundSummaryState,
  getIndexQueue,
  openDataFolder,
} from '../commandClient';
import { defaultHotkeyLabel } from '../keyboard/keyCombos';
import { ConfirmDialog } from '../main/shared/ConfirmDialog';
import { useMounted } from '../main/useBackend';
import { useAppStore, useAppStoreApi } from '../store/appStore';
import { IS_MAC } from '../theme/theme';
import { FullDiskAccessCard } from './FullDiskAccessCard';
import { HotkeyField } from './HotkeyField';
import { OverlayMonitorPicker } from './OverlayMonitorPicker';
import { Divider, RowButton, SectionLabel, SettingRow, SettingsCard, ToggleSwitch } from './SettingRow';

const ICON = 16;
const KEEP_OPEN_LABELS: Record<string, string> = IS_MAC
  ? { shift: 'Shift (⇧)', alt: 'Option (⌥)' }
  : { shift: 'Shift', alt: 'Alt' };

function ClearIndexRow() {
  const api = useAppStoreApi();
  const [confirming, setConfirming] = useState(false);
  const clear = async () => {
    setConfirming(false);
    const store = api.getState();
    try {
      await clearAllData();
      await Promise.all([
        store.loadStats(),
        store.loadFolders(),
        getIndexQueue().then((q) => api.setState({ indexQueue: acceptList('queue item', isQueueItem, q) })),
        getBackgroundSummaryState().then((s) => {
          const summary = acceptRecord('background-summary state', isBackgroundSummaryState, s);
          if (summary) api.setState({ backgroundSummary: summary });
        }),
      ]);
      api.getState().pushToast({
        kind: 'success',
        message: 'Index cleared. All indexed files, folders, and embeddings were removed.',
      });
    } catch (e) {
      console.error('Failed to clear index:', e);
      api.getState().pushToast({ kind: 'error', message: `Couldn't clear index: ${String(e)}` });
    }
  };
  return (
    <>
      <SettingRow
        icon={<Trash2 size={ICON} />}
        label="Clear index"
        description="Remove all indexed files, chunks, and embeddings. Your settings stay."
      >
        <RowButton danger onClick={() => setConfirming(true)}>
          Clear
        </RowButton>
      </SettingRow>
      {confirming && (
        <ConfirmDialog
          title="Clear the entire index?"
          kind="danger"
          confirmLabel="Clear index"
          message={
            <>
              <p>
                This permanently removes all indexed files, folders, chunks, and embeddings. Indexing in progress will
                stop.
              </p>
              <p className="mt-2">Your settings (theme, hotkeys, mode) and saved views are kept.</p>
              <p className="mt-2 font-medium">This cannot be undone.</p>
            </>
          }
          onConfirm={() => void clear()}
          onCancel={() => setConfirming(false)}
        />
      )}
    </>
  );
}

function ClearHistoryButton() {
  const api = useAppStoreApi();
  const [cleared, setCleared] = useState(false);
  const mounted = useMounted();
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const clear = () =>
    clearSearchHistory().then(
      () => {
        api.getState().pushToast({ kind: 'success', message: 'Search history cleared.' });
        if (!mounted.current) return;
        setCleared(true);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setCleared(false), 3000);
      },
      (e) => console.warn('clear search history:', e),
    );
  return <RowButton onClick={() => void clear()}>{cleared ? 'Cleared ✓' : 'Clear history'}</RowButton>;
}

export function GeneralSection() {
  const api = useAppStoreApi();
  const settings = useAppStore((s) => s.settings);
  const advanced = settings.show_advanced === true;
  const store = () => api.getState();

  return (
    <div data-vn-settings-section="general" className="flex flex-col">
      <SectionLabel>Options</SectionLabel>
      <SettingsCard>
        <SettingRow
          icon={<SlidersHorizontal size={ICON} />}
          label="Show advanced options"
          description="App modes, GPU and model controls, per-folder scheduling, and the extra search filters. Off keeps Vantorel simple."
        >
          <ToggleSwitch
            label="Show advanced options"
            checked={advanced}
            onChange={(v) => void store().updateSettings({ show_advanced: v })}
          />
        </SettingRow>
      </SettingsCard>

      <SectionLabel>Appearance</SectionLabel>
      <SettingsCard>
        <SettingRow
          icon={<Wand2 size={ICON} />}
          label="Setup wizard"
          description="Re-run the first-time setup to adjust folders, AI tier, or theme."
        >
          <RowButton onClick={() => void store().startOnboarding('revisit')}>
            <RefreshCw size={12} aria-hidden="true" />
            Run again
          </RowButton>
        </SettingRow>
        <Divider />
        <SettingRow icon={<Moon size={ICON} />} label="Dark mode" description="Switch between light and dark appearance">
          <ToggleSwitch
            label="Dark mode"
            checked={settings.theme === 'dark'}
            onChange={(on) => void store().updateSettings({ theme: on ? 'dark' : 'light' })}
          />
        </SettingRow>
        <Divider />
        <SettingRow
          icon={<Monitor size={ICON} />}
          label="Search Overlay Display"
          description={`Choose which monitor the ${defaultHotkeyLabel()} overlay opens on`}
          fullWidth
        >
          <OverlayMonitorPicker />
        </SettingRow>
      </SettingsCard>

      <SectionLabel>Hotkeys</SectionLabel>
      <SettingsCard>
        <SettingRow
          icon={<Keyboard size={ICON} />}
          label="Search Hotkey"
          description="Global shortcut to open the search overlay"
        >
          <HotkeyField
            label="Search Hotkey"
            value={settings.hotkey}
            onSave={(v) => store().setSearchHotkey('primary', v)}
          />
        </SettingRow>
        {advanced && (
          <>
            <Divider />
            <SettingRow
              icon={<Keyboard size={ICON} />}
              label="Backup Hotkey"
              description="Optional second shortcut, useful if your primary clashes with another app"
            >
              <HotkeyField
                label="Backup Hotkey"
                value={settings.hotkey_secondary ?? ''}
                allowClear
                emptyLabel="None. Click to set"
                onSave={(v) => store().setSearchHotkey('secondary', v)}
              />
            </SettingRow>
            <Divider />
            <SettingRow
              icon={<Eye size={ICON} />}
              label="Keep search open while opening"
              description="Hold this key when opening a result (Enter or double-click) to open it without closing search, so you can open several"
            >
              <select
                aria-label="Keep search open while opening"
                value={settings.keep_open_modifier === 'alt' ? 'alt' : 'shift'}
                onChange={(e) => void store().updateSettings({ keep_open_modifier: e.target.value })}
                className="rounded-md px-2 py-1 text-xs"
                style={{ background: 'var(--bg-primary)', border: '1px solid var(--border-color)' }}
              >
                {Object.entries(KEEP_OPEN_LABELS).map(([value, text]) => (
                  <option key={value} value={value}>
                    {text}
                  </option>
                ))}
              </select>
            </SettingRow>
          </>
        )}
      </SettingsCard>

      <SectionLabel>Startup &amp; Automation</SectionLabel>
      <SettingsCard>
        <SettingRow icon={<Power size={ICON} />} label="Launch at startup" description="Start Vantorel when you log in">
          <ToggleSwitch
            label="Launch at startup"
            checked={settings.launch_at_startup}
            onChange={(v) => void store().updateSettings({ launch_at_startup: v })}
          />
        </SettingRow>
        <Divider />
        <SettingRow
          icon={<RefreshCw size={ICON} />}
          label="File watcher"
          description="Auto-update the index when files in your folders change. Off = manual reindex only."
        >
          <ToggleSwitch
            label="File watcher"
            checked={settings.watcher_enabled}
            onChange={(v) => void store().setAppWatcherEnabled(v)}
          />
        </SettingRow>
      </SettingsCard>

      <SectionLabel>Privacy &amp; Data</SectionLabel>
      <FullDiskAccessCard variant="settings" />
      <SettingsCard>
        <SettingRow
          icon={<FolderOpen size={ICON} />}
          label="Data folder"
          description="See where Vantorel stores your index, embeddings, and models. Everything stays on this machine. Nothing is uploaded."
        >
          <RowButton onClick={() => void openDataFolder().catch((e) => console.warn('open data folder:', e))}>
            Open folder
          </RowButton>
        </SettingRow>
        <Divider />
        <SettingRow
          icon={<History size={ICON} />}
          label="Search history"
          description="Clear the list of past searches stored locally. Doesn't touch your index."
        >
          <ClearHistoryButton />
        </SettingRow>
        <Divider />
        <ClearIndexRow />
      </SettingsCard>
    </div>
  );
}
