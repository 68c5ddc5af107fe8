// The settings page's Updates section: the offer the prompt found (with Install now, which the
// prompt carries out), the running version with Check now on the chosen channel, and the beta
// channel switch, reverted when the back end refuses it.
import { Check, Download, RefreshCw } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { getUpdateChannel, setUpdateChannel } from '../commandClient';
import { useAppVersion } from '../main/shared/useAppVersion';
import { useAppStore, useAppStoreApi } from '../store/appStore';
import { INSTALL_UPDATE_EVENT, UPDATE_AVAILABLE_EVENT, checkForUpdate, type UpdateChannel } from '../update/updates';
import { Divider, RowButton, SectionLabel, SettingRow, SettingsCard, ToggleSwitch } from './SettingRow';

export const UP_TO_DATE_MS = 4000;

interface AvailableUpdate {
  version: string;
  notesShort?: string;
}

function isAvailableUpdate(v: unknown): v is AvailableUpdate {
  return !!v && typeof v === 'object' && typeof (v as AvailableUpdate).version === 'string';
}

export function UpdatesSection() {
  const api = useAppStoreApi();
  const available = useAppStore((s) => s.availableUpdate);
  const version = useAppVersion();
  const [channel, setChannel] = useState<UpdateChannel>('stable');
  const [checking, setChecking] = useState(false);
  const [upToDate, setUpToDate] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const running = useRef(false);
  const upToDateTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    getUpdateChannel().then(
      (c) => {
        if (live.current) setChannel(c);
      },
      () => {},
    );
    return () => {
      live.current = false;
      clearTimeout(upToDateTimer.current);
    };
  }, []);

  const checkNow = async () => {
    if (running.current) return;
    running.current = true;
    setChecking(true);
    setUpToDate(false);
    setError(null);
    try {
      const found = await checkForUpdate(channel);
      if (found) {
        window.dispatchEvent(new CustomEvent(UPDATE_AVAILABLE_EVENT, { detail: found }));
      } else if (live.current) {
        setUpToDate(true);
        clearTimeout(upToDateTimer.current);
        upToDateTimer.current = setTimeout(() => live.current && setUpToDate(false), UP_TO_DATE_MS);
        api.getState().setAvailableUpdate(null);
      }
    } catch (e) {
      if (live.current) setError(String(e instanceof Error ? e.message : e).slice(0, 120));
    } finally {
      running.current = false;
      if (live.current) setChecking(false);
    }
  };

  const switchChannel = (beta: boolean) => {
    const previous = channel;
    const next: UpdateChannel = beta ? 'beta' : 'stable';
    setChannel(next);
    setUpdateChannel(next).catch((e) => {
      console.error('set_update_channel failed:', e);
      if (live.current) setChannel(previous);
    });
  };

  return (
    <div className="flex flex-col gap-3" data-vn-updates-section>
      <SectionLabel>Updates</SectionLabel>
      {isAvailableUpdate(available) && (
        <div
          data-vn-update-banner
          className="flex items-center gap-3 rounded-lg p-3"
          style={{ background: 'var(--bg-active)', border: '1px solid var(--color-brand-blue)' }}
        >
          <Download size={16} aria-hidden="true" style={{ color: 'var(--accent-text)' }} />
          <div className="min-w-0 flex-1">
            <p className="text-sm font-medium">{`Vantorel v${available.version} is available`}</p>
            {available.notesShort && (
              <p className="text-xs" style={{ color: 'var(--text-secondary)' }}>
                {available.notesShort}
              </p>
            )}
          </div>
          <RowButton onClick={() => window.dispatchEvent(new Event(INSTALL_UPDATE_EVENT))}>Install now</RowButton>
        </div>
      )}
      <SettingsCard marker="updates">
        <SettingRow
          icon={<RefreshCw size={16} />}
          label="Vantorel updates"
          description={`${version ? `Currently on v${version}. ` : ''}New versions install automatically once you confirm.`}
        >
          {upToDate && (
            <span className="inline-flex items-center gap-1 text-xs" style={{ color: 'var(--success-text)' }}>
              <Check size={12} aria-hidden="true" />
              Up to date
            </span>
          )}
          {error && (
            <span data-vn-update-error className="max-w-[220px] truncate text-xs" title={error} style={{ color: 'var(--danger-text)' }}>
              {error}
            </span>
          )}
          <RowButton onClick={() => void checkNow()} disabled={checking}>
            {checking ? 'Checking…' : 'Check now'}
          </RowButton>
        </SettingRow>
        <Divider />
        <SettingRow
          label="Receive beta updates"
          description="Get pre-release builds with new features earlier. May be less stable. Restart the app after toggling for the auto-check to use the new channel."
        >
          <ToggleSwitch checked={channel === 'beta'} label="Receive beta updates" onChange={switchChannel} />
        </SettingRow>
      </SettingsCard>
    </div>
  );
}
