// The metadata filter, in three tabs (image, audio, document): text fields with suggestions
// from the index, whole-number ranges and yes/no/any choices. Every change applies at once;
// the host sets all ten keys together. The suggestions of a field are read once per opening
// of its tab during the popover's life.
import { Tags, X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { getDistinctMetadataValues } from '../commandClient';
import { Popover } from './Popover';

export interface MetadataValues {
  camera: string | null;
  hasGps: string | null;
  artist: string | null;
  album: string | null;
  yearFrom: number | null;
  yearTo: number | null;
  author: string | null;
  pageCountMin: number | null;
  pageCountMax: number | null;
  hasOcr: string | null;
}
export const METADATA_KEYS: ReadonlyArray<keyof MetadataValues> = [
  'camera',
  'hasGps',
  'artist',
  'album',
  'yearFrom',
  'yearTo',
  'author',
  'pageCountMin',
  'pageCountMax',
  'hasOcr',
];

type Tab = 'image' | 'audio' | 'document';
const TAB_FIELDS: Record<Tab, string[]> = { image: ['camera'], audio: ['artist', 'album'], document: ['author'] };

/** A whole number typed into a range field; empty or not a number clears the bound. */
export function wholeNumber(text: string): number | null {
  if (text.trim() === '') return null;
  const v = Number(text);
  return Number.isFinite(v) ? Math.trunc(v) : null;
}

const inputStyle = { background: 'var(--overlay-bg-subtle)', border: '1px solid var(--overlay-border)', color: 'var(--overlay-text)' };

function SuggestField({ label, value, suggestions, placeholder, onChange }: { label: string; value: string | null; suggestions: readonly string[]; placeholder: string; onChange: (v: string | null) => void }) {
  const [focused, setFocused] = useState(false);
  const hide = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(hide.current), []);
  const typed = (value ?? '').toLowerCase();
  const shown = suggestions.filter((s) => s.toLowerCase().includes(typed)).slice(0, 8);
  return (
    <label className="relative flex flex-col gap-1 text-xs">
      {label}
      <input
        value={value ?? ''}
        placeholder={placeholder}
        onChange={(e) => onChange(e.target.value === '' ? null : e.target.value)}
        onFocus={() => {
          clearTimeout(hide.current);
          setFocused(true);
        }}
        onBlur={() => {
          hide.current = setTimeout(() => setFocused(false), 150);
        }}
        className="rounded px-2 py-1"
        style={inputStyle}
      />
      {focused && shown.length > 0 && (
        <ul className="absolute top-full z-10 mt-1 w-full p-1" style={{ background: 'var(--overlay-bg)', border: '1px solid var(--overlay-border)', borderRadius: 6 }}>
          {shown.map((s) => (
            <li key={s}>
              <button type="button" onMouseDown={(e) => { e.preventDefault(); onChange(s); }} className="w-full truncate rounded px-1.5 py-0.5 text-left hover:bg-[var(--overlay-bg-hover)]">
                {s}
              </button>
            </li>
          ))}
        </ul>
      )}
    </label>
  );
}

function Choice({ label, value, onChange }: { label: string; value: string | null; onChange: (v: string | null) => void }) {
  const options: Array<[string | null, string]> = [
    [null, 'Any'],
    ['yes', 'Yes'],
    ['no', 'No'],
  ];
  return (
    <div className="flex flex-col gap-1 text-xs">
      {label}
      <div className="flex gap-1">
        {options.map(([v, text]) => (
          <button key={text} type="button" aria-pressed={value === v} onClick={() => onChange(v)} className="flex-1 rounded px-2 py-1" style={{ border: '1px solid var(--overlay-border)', background: value === v ? 'color-mix(in srgb, #8B5CF6 18%, transparent)' : undefined }}>
            {text}
          </button>
        ))}
      </div>
    </div>
  );
}

function Range({ label, from, to, placeholders, onChange }: { label: string; from: number | null; to: number | null; placeholders: [string, string]; onChange: (from: number | null, to: number | null) => void }) {
  return (
    <div className="flex flex-col gap-1 text-xs">
      {label}
      <div className="flex items-center gap-1.5">
        <input type="number" aria-label={`${label} from`} placeholder={placeholders[0]} value={from ?? ''} onChange={(e) => onChange(wholeNumber(e.target.value), to)} className="min-w-0 flex-1 rounded px-1.5 py-1" style={inputStyle} />
        <span aria-hidden="true">–</span>
        <input type="number" aria-label={`${label} to`} placeholder={placeholders[1]} value={to ?? ''} onChange={(e) => onChange(from, wholeNumber(e.target.value))} className="min-w-0 flex-1 rounded px-1.5 py-1" style={inputStyle} />
      </div>
    </div>
  );
}

export function MetadataPopover({ values, onChange }: { values: MetadataValues; onChange: (v: MetadataValues) => void }) {
  const [open, setOpen] = useState(false);
  const [tab, setTab] = useState<Tab>('image');
  const [suggestions, setSuggestions] = useState<Record<string, string[]>>({});
  const asked = useRef(new Set<string>());
  const any = METADATA_KEYS.some((k) => values[k] !== null);
  const set = (patch: Partial<MetadataValues>) => onChange({ ...values, ...patch });

  useEffect(() => {
    if (!open) return;
    let live = true;
    for (const field of TAB_FIELDS[tab]) {
      if (asked.current.has(field)) continue;
      asked.current.add(field);
      getDistinctMetadataValues(field).then(
        (list) => {
          if (live && Array.isArray(list)) setSuggestions((s) => ({ ...s, [field]: list.filter((x): x is string => typeof x === 'string') }));
        },
        () => {},
      );
    }
    return () => {
      live = false;
    };
  }, [open, tab]);

  return (
    <Popover label={any ? 'Metadata · active' : 'Metadata'} icon={<Tags size={12} aria-hidden="true" />} active={any} accent="#8B5CF6" width={360} height={480} open={open} onOpenChange={setOpen} marker="metadata">
      <div role="tablist" className="mb-3 flex gap-1">
        {(['image', 'audio', 'document'] as const).map((t) => (
          <button key={t} type="button" role="tab" aria-selected={tab === t} onClick={() => setTab(t)} className="flex-1 rounded px-2 py-1 text-xs capitalize" style={{ background: tab === t ? 'var(--overlay-bg-hover)' : undefined }}>
            {t}
          </button>
        ))}
      </div>
      <div className="flex flex-col gap-3">
        {tab === 'image' && (
          <>
            <SuggestField label="Camera" placeholder="e.g. Canon EOS R6" value={values.camera} suggestions={suggestions.camera ?? []} onChange={(v) => set({ camera: v })} />
            <Choice label="GPS location" value={values.hasGps} onChange={(v) => set({ hasGps: v })} />
          </>
        )}
        {tab === 'audio' && (
          <>
            <SuggestField label="Artist" placeholder="e.g. Miles Davis" value={values.artist} suggestions={suggestions.artist ?? []} onChange={(v) => set({ artist: v })} />
            <SuggestField label="Album" placeholder="e.g. Kind of Blue" value={values.album} suggestions={suggestions.album ?? []} onChange={(v) => set({ album: v })} />
            <Range label="Year range" from={values.yearFrom} to={values.yearTo} placeholders={['1900', String(new Date().getFullYear())]} onChange={(a, b) => set({ yearFrom: a, yearTo: b })} />
          </>
        )}
        {tab === 'document' && (
          <>
            <SuggestField label="Author" placeholder="e.g. Ada Lovelace" value={values.author} suggestions={suggestions.author ?? []} onChange={(v) => set({ author: v })} />
            <Range label="Page count" from={values.pageCountMin} to={values.pageCountMax} placeholders={['Min', 'Max']} onChange={(a, b) => set({ pageCountMin: a, pageCountMax: b })} />
            <Choice label="Has OCR text" value={values.hasOcr} onChange={(v) => set({ hasOcr: v })} />
          </>
        )}
      </div>
      {any && (
        <button type="button" onClick={() => onChange(Object.fromEntries(METADATA_KEYS.map((k) => [k, null])) as unknown as MetadataValues)} className="mt-3 inline-flex items-center text-xs" style={{ color: 'var(--danger-text)' }}>
          <X size={12} aria-hidden="true" /> Clear all metadata filters
        </button>
      )}
    </Popover>
  );
}
