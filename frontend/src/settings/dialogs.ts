// The two pickers of the settings page, over the shell's file dialog: the report's
// attachments (several files of the attachment types) and a model folder (one folder).
import { REPORT_ATTACHMENT_EXTS } from '../commandClient';
import { openDialog } from '../shell/core';

export const ATTACHMENT_FILTER_NAME = 'Screenshots, recordings, logs, documents';

function asList(picked: string | string[] | null): string[] {
  if (typeof picked === 'string') return [picked];
  return Array.isArray(picked) ? picked.filter((p): p is string => typeof p === 'string') : [];
}

/** The files picked for a report, none on a cancel. */
export async function pickReportFiles(): Promise<string[]> {
  const picked = await openDialog({
    multiple: true,
    directory: false,
    filters: [{ name: ATTACHMENT_FILTER_NAME, extensions: [...REPORT_ATTACHMENT_EXTS] }],
  });
  return asList(picked);
}

/** The model folder picked, null on a cancel. */
export async function pickModelFolder(): Promise<string | null> {
  const picked = asList(await openDialog({ directory: true, multiple: false, title: 'Select model directory' }));
  return picked[0] ?? null;
}
