// The row pieces every settings section is built from: a row (icon, label, description and its
// control, beside the text or under it across the row), an on/off switch that holds no state
// of its own, a group's small heading and the one-pixel line between rows. Page script thread.
import type { ReactNode } from 'react';

export function SettingRow({
  icon,
  label,
  description,
  children,
  fullWidth = false,
}: {
  icon?: ReactNode;
  label: string;
  description?: ReactNode;
  children?: ReactNode;
  fullWidth?: boolean;
}) {
  const text = (
    <div className="flex min-w-0 flex-1 items-start gap-3">
      {icon && (
        <span className="mt-0.5 shrink-0" style={{ color: 'var(--text-secondary)' }} aria-hidden="true">
          {icon}
        </span>
      )}
      <div className="min-w-0">
        <p data-vn-row-label className="text-sm font-medium">
          {label}
        </p>
        {description && (
          <p className="text-xs" style={{ color: 'var(--text-secondary)' }}>
            {description}
          </p>
        )}
      </div>
    </div>
  );
  if (fullWidth) {
    return (
      <div data-vn-setting-row={label} className="flex flex-col gap-3 py-3">
        {text}
        <div data-vn-row-control>{children}</div>
      </div>
    );
  }
  return (
    <div data-vn-setting-row={label} className="flex items-center gap-4 py-3">
      {text}
      <div data-vn-row-control className="flex shrink-0 items-center gap-2">
        {children}
      </div>
    </div>
  );
}

export function ToggleSwitch({
  checked,
  label,
  onChange,
  disabled = false,
  title,
}: {
  checked: boolean;
  label: string;
  onChange: (next: boolean) => void;
  disabled?: boolean;
  title?: string;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      title={title}
      disabled={disabled}
      onClick={() => onChange(!checked)}
      className="relative inline-flex h-5 w-9 shrink-0 items-center rounded-full transition-colors disabled:opacity-50"
      style={{ background: checked ? 'var(--accent-fill)' : 'var(--border-color)' }}
    >
      <span
        aria-hidden="true"
        className="inline-block h-4 w-4 rounded-full bg-white transition-transform"
        style={{ transform: checked ? 'translateX(18px)' : 'translateX(2px)', boxShadow: 'var(--shadow-sm)' }}
      />
    </button>
  );
}

export function SectionLabel({ children }: { children: ReactNode }) {
  return (
    <h3
      className="mt-6 mb-1 text-[11px] font-semibold tracking-wide uppercase first:mt-0"
      style={{ color: 'var(--text-tertiary)' }}
    >
      {children}
    </h3>
  );
}

export function Divider() {
  return <div aria-hidden="true" className="h-px w-full" style={{ background: 'var(--border-color)' }} />;
}

/** A group of rows on a card. */
export function SettingsCard({ children, marker }: { children: ReactNode; marker?: string }) {
  return (
    <div
      data-vn-settings-card={marker}
      className="flex flex-col px-4"
      style={{
        background: 'var(--bg-secondary)',
        border: '1px solid var(--border-color)',
        borderRadius: 'var(--card-radius)',
      }}
    >
      {children}
    </div>
  );
}

/** A plain secondary button of the settings rows. */
export function RowButton({
  children,
  onClick,
  disabled,
  title,
  danger = false,
}: {
  children: ReactNode;
  onClick: () => void;
  disabled?: boolean;
  title?: string;
  danger?: boolean;
}) {
  return (
    <button
      type="button"
      onClick={onClick}
      disabled={disabled}
      title={title}
      className="inline-flex items-center gap-1.5 rounded-md px-3 py-1.5 text-xs font-medium disabled:opacity-50"
      style={{
        background: danger ? 'var(--danger-fill)' : 'var(--bg-hover)',
        color: danger ? '#fff' : 'var(--text-primary)',
      }}
    >
      {children}
    </button>
  );
}
