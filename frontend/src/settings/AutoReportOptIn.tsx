// The opt-in for automatic crash and error reports, in the settings page and (as its wizard
// variant) in the first-run hot-key step. It is disabled until the settings are loaded; the
// wizard variant counts a never-made choice as on and stores that once.
import { useEffect, useRef } from 'react';
import { useAppStore, useAppStoreApi } from '../store/appStore';

export function AutoReportOptIn({ variant }: { variant: 'settings' | 'wizard' }) {
  const api = useAppStoreApi();
  const loaded = useAppStore((s) => s.settingsLoaded);
  const value = useAppStore((s) => s.settings.auto_report);
  const wrote = useRef(false);
  const wizard = variant === 'wizard';

  useEffect(() => {
    if (!wizard || !loaded || value !== null || wrote.current) return;
    wrote.current = true;
    void api.getState().updateSettings({ auto_report: true });
  }, [api, wizard, loaded, value]);

  const checked = value === true || (wizard && value === null);
  return (
    <label data-vn-auto-report={variant} className="flex items-start gap-3 py-3 text-sm">
      <input
        type="checkbox"
        className="mt-1"
        checked={checked}
        disabled={!loaded}
        onChange={(e) => void api.getState().updateSettings({ auto_report: e.target.checked })}
      />
      <span>
        <span className="block font-medium">Send crash reports and app logs automatically</span>
        <span className="block text-xs" style={{ color: 'var(--text-secondary)' }}>
          {wizard
            ? 'File names and searches are removed first. You can change this under Help & Support.'
            : 'File names and searches are removed first. Turn this off any time.'}
        </span>
      </span>
    </label>
  );
}
