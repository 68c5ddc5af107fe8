// The settings page of the main window: heading, the pending-migration banner, the section
// tabs and the selected section. The selection starts at General on every mount; the Advanced
// tab exists only while the advanced options are exactly on, and the selection falls back to
// General when they go off under it.
import { useEffect, useState, type ComponentType } from 'react';
import { useAppStore } from '../store/appStore';
import { AboutSection } from './AboutSection';
import { AdvancedSection } from './AdvancedSection';
import { AiSection } from './AiSection';
import { GeneralSection } from './GeneralSection';
import { PendingMigrationBanner } from './PendingMigrationBanner';
import { SupportSection } from './SupportSection';
import { UpdatesSection } from './UpdatesSection';

export type SectionId = 'general' | 'ai' | 'updates' | 'support' | 'advanced' | 'about';

interface Section {
  id: SectionId;
  label: string;
  advancedOnly: boolean;
  Body: ComponentType;
}

export const SECTIONS: readonly Section[] = [
  { id: 'general', label: 'General', advancedOnly: false, Body: GeneralSection },
  { id: 'ai', label: 'AI & Models', advancedOnly: false, Body: AiSection },
  { id: 'updates', label: 'Updates', advancedOnly: false, Body: UpdatesSection },
  { id: 'support', label: 'Help & Support', advancedOnly: false, Body: SupportSection },
  { id: 'advanced', label: 'Advanced', advancedOnly: true, Body: AdvancedSection },
  { id: 'about', label: 'About', advancedOnly: false, Body: AboutSection },
];

/** The tabs shown with the advanced options on or off. */
export function visibleSections(advanced: boolean): readonly Section[] {
  return SECTIONS.filter((s) => advanced || !s.advancedOnly);
}

export function SettingsView({ initialSection = 'general' }: { initialSection?: SectionId }) {
  const advanced = useAppStore((s) => s.settings.show_advanced === true);
  const [selected, setSelected] = useState<SectionId>(initialSection);
  const tabs = visibleSections(advanced);
  const current = tabs.find((t) => t.id === selected) ?? tabs[0];

  useEffect(() => {
    if (!tabs.some((t) => t.id === selected)) setSelected('general');
  }, [tabs, selected]);

  const Body = current.Body;
  return (
    <div data-vn-settings className="flex flex-col gap-4">
      <header>
        <h1 className="text-2xl font-semibold">Settings</h1>
        <p className="text-sm" style={{ color: 'var(--text-secondary)' }}>
          Configure Vantorel to work the way you want.
        </p>
      </header>
      <PendingMigrationBanner />
      <div role="tablist" aria-label="Settings sections" className="flex gap-1 border-b" style={{ borderColor: 'var(--border-color)' }}>
        {tabs.map((t) => {
          const on = t.id === current.id;
          return (
            <button
              key={t.id}
              type="button"
              role="tab"
              aria-selected={on}
              data-vn-settings-tab={t.id}
              onClick={() => setSelected(t.id)}
              className="-mb-px px-3 py-2 text-sm"
              style={{
                color: on ? 'var(--accent-text)' : 'var(--text-secondary)',
                borderBottom: `2px solid ${on ? 'var(--accent-fill)' : 'transparent'}`,
                fontWeight: on ? 600 : 400,
              }}
            >
              {t.label}
            </button>
          );
        })}
      </div>
      <div role="tabpanel" aria-label={current.label} data-vn-settings-panel={current.id}>
        <Body />
      </div>
    </div>
  );
}
