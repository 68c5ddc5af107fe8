// The Help & Support section: the automatic-report opt-in, the problem-report form and the
// links card (log folder, support address, guides, the version to quote). Addresses are build
// settings; a link that fails to open is ignored.
import { BookOpen, FolderOpen, Info, Mail } from 'lucide-react';
import { openLogFolder } from '../commandClient';
import { openUrl } from '../shell/core';
import { AutoReportOptIn } from './AutoReportOptIn';
import { BugReportForm } from './BugReportForm';
import { useAppVersion } from '../main/shared/useAppVersion';
import { Divider, RowButton, SectionLabel, SettingRow, SettingsCard } from './SettingRow';

export const SUPPORT_EMAIL = __VANTOREL_SUPPORT_EMAIL__;
export const GUIDES_URL = __VANTOREL_GUIDES_URL__;

const ignore = () => {};

export function SupportSection() {
  const version = useAppVersion();
  return (
    <div data-vn-settings-section="support" className="flex flex-col">
      <SectionLabel>Automatic reports</SectionLabel>
      <SettingsCard>
        <AutoReportOptIn variant="settings" />
      </SettingsCard>
      <SectionLabel>Feedback</SectionLabel>
      <SettingsCard>
        <BugReportForm />
      </SettingsCard>
      <SectionLabel>Help</SectionLabel>
      <SettingsCard>
        <SettingRow
          icon={<FolderOpen size={16} />}
          label="Open log folder"
          description="The app log (one file per day) and the crash log, on this computer."
        >
          <RowButton onClick={() => void openLogFolder().catch(ignore)}>Open</RowButton>
        </SettingRow>
        <Divider />
        <SettingRow icon={<Mail size={16} />} label="Email support" description={SUPPORT_EMAIL}>
          <RowButton onClick={() => void openUrl(`mailto:${SUPPORT_EMAIL}`).catch(ignore)}>Write</RowButton>
        </SettingRow>
        <Divider />
        <SettingRow
          icon={<BookOpen size={16} />}
          label="Guides and FAQ"
          description="How search, indexing and the AI features work."
        >
          <RowButton onClick={() => void openUrl(GUIDES_URL).catch(ignore)}>Open</RowButton>
        </SettingRow>
        <Divider />
        <SettingRow
          icon={<Info size={16} />}
          label={`Vantorel ${version ?? ''}`.trim()}
          description="Include this version when you write to us."
        />
      </SettingsCard>
    </div>
  );
}
