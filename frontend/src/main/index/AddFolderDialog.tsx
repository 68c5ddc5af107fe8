// The question after the folder picker returned a path: index it now or at a chosen time.
// The chosen moment is fixed when the choice or the custom time changes, so a dialog left open
// schedules what it showed. Closing gives the outcome to the store and the toasts.
import { X } from 'lucide-react';
import { useId, useState } from 'react';
import { addFolderScheduled } from '../../commandClient';
import { useFocusTrap } from '../../keyboard/useFocusTrap';
import { useAppStoreApi } from '../../store/appStore';
import { NumberSpinner } from './ActiveHours';
import { SCHEDULE_OPTIONS, defaultCustomTime, localTime, scheduleChoice, scheduleSubtitle, type CustomTime, type ScheduleId } from './schedule';

export function AddFolderDialog({ path, onClose }: { path: string; onClose: () => void }) {
  const api = useAppStoreApi();
  const titleId = useId();
  const ref = useFocusTrap<HTMLDivElement>({ active: true, onEscape: onClose });
  const [opened] = useState(() => Date.now());
  const [id, setId] = useState<ScheduleId>('now');
  const [custom, setCustomTime] = useState<CustomTime>(() => defaultCustomTime(opened));
  const [choice, setChoice] = useState(() => scheduleChoice('now', custom, opened));

  const choose = (next: ScheduleId) => {
    setId(next);
    setChoice(scheduleChoice(next, custom, Date.now()));
  };
  const setCustom = (next: CustomTime) => {
    setCustomTime(next);
    setChoice(scheduleChoice('custom', next, Date.now()));
  };

  const submit = async () => {
    onClose();
    const store = api.getState();
    if (choice.kind === 'now') {
      const position = await store.addFolder(path);
      if (position === 1) store.pushToast({ kind: 'success', message: 'Folder added. Indexing started' });
      else if (position > 1) store.pushToast({ kind: 'success', message: `Folder added. Queued (position ${position})` });
      return;
    }
    try {
      const position = await addFolderScheduled(path, choice.at);
      await api.getState().loadFolders();
      api.getState().pushToast({
        kind: 'success',
        duration: 6000,
        message: `Folder added. Scheduled for ${localTime(choice.at)} (queue position ${String(position)})`,
      });
    } catch (e) {
      console.error('addFolderScheduled failed:', e);
      api.getState().pushToast({ kind: 'error', message: `Failed to schedule folder: ${String(e)}` });
    }
  };

  return (
    <div
      className="fixed inset-0 z-[900] flex items-center justify-center"
      style={{ background: 'var(--overlay-scrim)' }}
      data-vn-backdrop
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div
        ref={ref}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        data-vn-add-folder
        className="flex w-[480px] max-w-[90vw] flex-col gap-4 p-5"
        style={{
          background: 'var(--bg-elevated)',
          border: '1px solid var(--border-color)',
          borderRadius: 'var(--modal-radius)',
          boxShadow: 'var(--shadow-lg)',
        }}
      >
        <div className="flex items-start gap-3">
          <div className="flex min-w-0 flex-1 flex-col gap-1">
            <h2 id={titleId} className="text-base font-semibold">
              Index this folder?
            </h2>
            <p className="truncate text-xs" title={path} style={{ color: 'var(--text-secondary)' }}>
              {path}
            </p>
          </div>
          <button type="button" title="Cancel" aria-label="Cancel" onClick={onClose} className="rounded p-0.5">
            <X size={16} aria-hidden="true" />
          </button>
        </div>
        <section className="flex flex-col gap-2">
          <h3 className="text-xs font-semibold uppercase" style={{ color: 'var(--text-secondary)' }}>
            When
          </h3>
          <div className="grid grid-cols-3 gap-2">
            {SCHEDULE_OPTIONS.map((o) => (
              <button
                key={o.id}
                type="button"
                aria-pressed={id === o.id}
                data-vn-schedule={o.id}
                onClick={() => choose(o.id)}
                className="flex flex-col items-start rounded-md px-2 py-1.5 text-left text-sm"
                style={{
                  background: id === o.id ? 'var(--bg-active)' : 'var(--bg-hover)',
                  border: `1px solid ${id === o.id ? 'var(--accent-text)' : 'transparent'}`,
                }}
              >
                <span className="font-medium">{o.label}</span>
                <span className="text-[11px]" style={{ color: 'var(--text-secondary)' }}>
                  {scheduleSubtitle(o.id, opened, id === 'custom')}
                </span>
              </button>
            ))}
          </div>
          {id === 'custom' && (
            <div className="flex items-center gap-1 text-sm">
              <span className="mr-1">Start at</span>
              <NumberSpinner value={custom.hour} min={1} max={12} name="Hour" onChange={(hour) => setCustom({ ...custom, hour })} />:
              <NumberSpinner value={custom.minute} min={0} max={59} step={5} name="Minute" onChange={(minute) => setCustom({ ...custom, minute })} />
              {(['AM', 'PM'] as const).map((p) => (
                <button
                  key={p}
                  type="button"
                  aria-pressed={custom.period === p}
                  onClick={() => setCustom({ ...custom, period: p })}
                  className="rounded px-1.5 text-xs"
                  style={{ background: custom.period === p ? 'var(--bg-active)' : undefined }}
                >
                  {p}
                </button>
              ))}
            </div>
          )}
        </section>
        <div className="flex items-center gap-3">
          <p data-vn-add-folder-summary className="flex-1 text-xs" style={{ color: 'var(--text-secondary)' }}>
            Index this folder {choice.label.toLowerCase()}. Auto-update keeps it current after that.
          </p>
          <button
            type="button"
            data-autofocus=""
            onClick={() => void submit()}
            className="rounded-md px-3 py-1.5 text-sm font-medium text-white"
            style={{ background: 'var(--accent-fill)' }}
          >
            {choice.kind === 'now' ? 'Index now' : 'Schedule it'}
          </button>
        </div>
      </div>
    </div>
  );
}
