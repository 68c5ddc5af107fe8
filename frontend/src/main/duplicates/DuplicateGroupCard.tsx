// One group of duplicates: its header (group box, expand toggle, first file, match badge,
// extension, wasted size) and, expanded, its files with their boxes. The keeper of the group
// and the keepers of other groups can never be selected. State lives in the view.
import { ChevronDown, ChevronRight, Code, File, FileText, Film, FolderOpen, ExternalLink, Image, Music, EyeOff } from 'lucide-react';
import { useState } from 'react';
import { openFile, openFolder } from '../../commandClient';
import { Tooltip } from '../../components/Tooltip';
import { convertFileSrc } from '../../shell/core';
import { WORDS } from '../../theme/theme';
import {
  IMAGE_EXTENSIONS,
  fileKind,
  formatAge,
  formatSize,
  isSelectable,
  matchBadge,
  shortenPath,
  type DuplicateFile,
  type ScannedGroup,
} from './duplicateRules';

const KIND_ICONS = { image: Image, code: Code, audio: Music, video: Film, document: FileText, file: File } as const;

/** The file's picture through the asset origin when it is an image, else its type icon. */
export function FileThumb({ file, size = 28 }: { file: DuplicateFile; size?: number }) {
  const [failed, setFailed] = useState(false);
  const Icon = KIND_ICONS[fileKind(file.extension)];
  if (IMAGE_EXTENSIONS.has(file.extension.toLowerCase()) && !failed) {
    return (
      <img
        src={convertFileSrc(file.path)}
        alt=""
        width={size}
        height={size}
        loading="lazy"
        onError={() => setFailed(true)}
        className="shrink-0 rounded object-cover"
        style={{ width: size, height: size }}
      />
    );
  }
  return <Icon size={size * 0.6} className="shrink-0" aria-hidden="true" style={{ color: 'var(--text-secondary)' }} />;
}

function reportFailure(what: string) {
  return (e: unknown) => console.warn(`${what}:`, e);
}

export interface DuplicateGroupCardProps {
  item: ScannedGroup;
  keepers: ReadonlySet<string>;
  selected: ReadonlySet<string>;
  expanded: boolean;
  groupSelected: boolean;
  onToggleExpanded: () => void;
  onToggleGroup: () => void;
  onToggleFile: (path: string) => void;
  onSelectAll: () => void;
  onDeselectAll: () => void;
  onExclude: () => void;
}

export function DuplicateGroupCard({
  item,
  keepers,
  selected,
  expanded,
  groupSelected,
  onToggleExpanded,
  onToggleGroup,
  onToggleFile,
  onSelectAll,
  onDeselectAll,
  onExclude,
}: DuplicateGroupCardProps) {
  const { group } = item;
  const first = group.files[0];
  const badge = matchBadge(group);
  const badgeTip = `${badge.label}: review carefully before deleting (cosine similarity ${group.similarity.toFixed(3)})`;
  const trash = WORDS.trashName;
  const allDone = group.files.every((f) => !isSelectable(f.path, item, keepers) || selected.has(f.path));
  return (
    <div
      data-vn-dup-card={item.hash}
      className="rounded-lg"
      style={{ background: 'var(--bg-secondary)', border: '1px solid var(--border-subtle)' }}
    >
      <div className="flex items-center gap-2 px-3 py-2">
        <Tooltip content="Select group">
          <input type="checkbox" aria-label="Select group" checked={groupSelected} onChange={onToggleGroup} />
        </Tooltip>
        <button
          type="button"
          aria-expanded={expanded}
          onClick={onToggleExpanded}
          className="flex min-w-0 flex-1 items-center gap-2 text-left"
        >
          {expanded ? <ChevronDown size={14} aria-hidden="true" /> : <ChevronRight size={14} aria-hidden="true" />}
          <FileThumb file={first} />
          <span className="truncate text-sm font-medium">{first.filename}</span>
          <span className="shrink-0 text-xs" style={{ color: 'var(--text-secondary)' }}>
            × {group.count}
          </span>
        </button>
        {group.match_type === 'near' ? (
          <Tooltip content={badgeTip}>
            <span data-vn-dup-badge className="rounded px-1.5 text-[10px] font-semibold" style={{ color: badge.color, border: `1px solid ${badge.color}` }}>
              {badge.label}
            </span>
          </Tooltip>
        ) : (
          <span data-vn-dup-badge className="rounded px-1.5 text-[10px] font-semibold" style={{ color: badge.color, border: `1px solid ${badge.color}` }}>
            {badge.label}
          </span>
        )}
        {first.extension !== '' && (
          <span className="text-[11px]" style={{ color: 'var(--text-secondary)' }}>
            .{first.extension.toUpperCase()}
          </span>
        )}
        <span className="w-20 text-right text-xs tabular-nums">{formatSize(item.wasted)}</span>
      </div>
      {expanded && (
        <div className="flex flex-col gap-1 px-3 pb-3" style={{ borderTop: '1px solid var(--border-subtle)' }}>
          <div className="flex gap-2 pt-2">
            <button type="button" onClick={allDone ? onDeselectAll : onSelectAll} className="rounded px-2 py-0.5 text-xs" style={{ background: 'var(--bg-hover)' }}>
              {allDone ? 'Deselect All' : 'Select All Copies'}
            </button>
            <button type="button" onClick={onExclude} className="inline-flex items-center gap-1 rounded px-2 py-0.5 text-xs" style={{ background: 'var(--bg-hover)' }}>
              <EyeOff size={12} aria-hidden="true" /> Exclude
            </button>
          </div>
          {group.files.map((f) => {
            const isKeeper = f.path === item.keeper;
            const keptElsewhere = !isKeeper && keepers.has(f.path);
            const selectable = !isKeeper && !keptElsewhere;
            const name = selectable ? `Move ${f.filename} to the ${trash}` : `${f.filename} stays`;
            const tip = isKeeper
              ? `This file stays. Only its copies can be moved to the ${trash}.`
              : keptElsewhere
                ? 'Kept as the original of another duplicate group'
                : name;
            return (
              <div key={f.path} data-vn-dup-file={f.path} className="flex items-center gap-2 text-xs">
                <Tooltip content={tip}>
                  <input
                    type="checkbox"
                    aria-label={name}
                    disabled={!selectable}
                    checked={selectable && selected.has(f.path)}
                    onChange={() => onToggleFile(f.path)}
                  />
                </Tooltip>
                <FileThumb file={f} size={22} />
                <button type="button" className="truncate font-medium hover:underline" onClick={() => openFile(f.path).catch(reportFailure('Failed to open file'))}>
                  {f.filename}
                </button>
                {isKeeper && (
                  <Tooltip content="Newest copy. It stays; only the others can be moved.">
                    <span data-vn-dup-keep className="rounded px-1 text-[10px] font-semibold" style={{ color: '#10B981', border: '1px solid #10B981' }}>
                      KEEP
                    </span>
                  </Tooltip>
                )}
                <span className="min-w-0 flex-1 truncate" title={f.path} style={{ color: 'var(--text-secondary)' }}>
                  {shortenPath(f.path)}
                </span>
                <span className="tabular-nums">{formatSize(f.size_bytes)}</span>
                <span className="w-20 text-right" style={{ color: 'var(--text-secondary)' }}>
                  {formatAge(f.modified_at)}
                </span>
                <Tooltip content="Open folder">
                  <button type="button" aria-label="Open folder" onClick={() => openFolder(f.path).catch(reportFailure('Failed to open folder'))}>
                    <FolderOpen size={13} aria-hidden="true" />
                  </button>
                </Tooltip>
                <Tooltip content="Open file">
                  <button type="button" aria-label="Open file" onClick={() => openFile(f.path).catch(reportFailure('Failed to open file'))}>
                    <ExternalLink size={13} aria-hidden="true" />
                  </button>
                </Tooltip>
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}
