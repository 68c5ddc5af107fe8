// The header every wizard step opens with: an optional illustration, the title and an optional
// subtitle.
import type { ReactNode } from 'react';

/** The header every step screen opens with. */
export function StepHeader({ title, subtitle, art }: { title: string; subtitle?: string; art?: ReactNode }) {
  return (
    <header className="flex flex-col gap-2">
      {art}
      <h1 className="text-2xl font-semibold">{title}</h1>
      {subtitle && (
        <p className="text-sm" style={{ color: 'var(--text-secondary)' }}>
          {subtitle}
        </p>
      )}
    </header>
  );
}
