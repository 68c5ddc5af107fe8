// The About block: the product name, its version ("—" until the page-wide cache knows it) and
// what it is.
import { ChevronDown, ChevronUp } from 'lucide-react';
import { useState } from 'react';
import { useAppVersion } from '../main/shared/useAppVersion';
import { SettingsCard } from './SettingRow';

export function AboutSection() {
  const version = useAppVersion();
  const [expanded, setExpanded] = useState(true);
  return (
    <div data-vn-settings-section="about" className="flex flex-col">
      <SettingsCard>
        <button
          type="button"
          aria-expanded={expanded}
          onClick={() => setExpanded((v) => !v)}
          className="flex items-center gap-2 py-3 text-sm font-semibold"
        >
          About
          {expanded ? <ChevronUp size={14} aria-hidden="true" /> : <ChevronDown size={14} aria-hidden="true" />}
        </button>
        {expanded && (
          <div className="flex flex-col gap-1 pb-4 text-sm">
            <p className="text-base font-semibold">Vantorel</p>
            <p data-vn-about-version style={{ color: 'var(--text-secondary)' }}>
              Version {version ?? '—'}
            </p>
            <p style={{ color: 'var(--text-secondary)' }}>
              AI-powered local semantic search engine. All processing runs on-device. Your files never leave your machine.
            </p>
            <p className="text-xs" style={{ color: 'var(--text-tertiary)' }}>
              Built with C++20, GTK, WebKitGTK, React and SQLCipher.
            </p>
          </div>
        )}
      </SettingsCard>
    </div>
  );
}
