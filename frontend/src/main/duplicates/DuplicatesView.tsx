// The duplicates view: scans with the back end's duplicate finder (which holds the single
// background-task slot), shows identical and near groups in tabs with filters, sorts and 150
// cards at a time, lets the user pick copies (never a keeper of any group) and move them to the
// trash, and hides groups the user excludes. The excluded set lives in local storage as
// SHA-256 hashes of the group keys, so no path is kept in clear there. Results live while the
// view is mounted; opening it again scans again.
import { Loader2, RotateCcw, Search, Trash2, EyeOff, Sparkles } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { findAllDuplicates, trashFiles } from '../../commandClient';
import { Tooltip } from '../../components/Tooltip';
import { FilterDropdown } from '../../filters/FilterDropdown';
import { useAppStore } from '../../store/appStore';
import { TASK_LABELS, WORDS } from '../../theme/theme';
import { DuplicateGroupCard, FileThumb } from './DuplicateGroupCard';
import {
  PAGE_OF_CARDS,
  SCAN_THRESHOLDS,
  SIMILARITY_FILTERS,
  extensionOptions,
  formatSize,
  groupsOfAnswer,
  isSelectable,
  keepersOf,
  outcomeLine,
  outcomeOfAnswer,
  plural,
  readExcluded,
  scanErrorText,
  scanned,
  shortenPath,
  shownGroups,
  similarityCounts,
  sortOptions,
  trashSet,
  writeExcluded,
  type ScanMode,
  type ScannedGroup,
  type SortKey,
  type TrashOutcome,
} from './duplicateRules';

type Tab = 'identical' | 'near' | 'excluded';

const muted = { color: 'var(--text-secondary)' };
const chip = { background: 'var(--bg-hover)', border: '1px solid var(--border-subtle)' };

function useExcludedSet() {
  const [excluded, setExcluded] = useState<Set<string>>(() => readExcluded());
  const change = useCallback((next: (prev: Set<string>) => Set<string>) => {
    setExcluded((prev) => {
      const value = next(prev);
      writeExcluded(value);
      return value;
    });
  }, []);
  return [excluded, change] as const;
}

export function DuplicatesView() {
  const task = useAppStore((s) => s.backgroundTask);
  const [groups, setGroups] = useState<ScannedGroup[]>([]);
  const [wasScanned, setScanned] = useState(false);
  const [scanning, setScanning] = useState(false);
  const [mode, setMode] = useState<ScanMode>('strict');
  const [tab, setTab] = useState<Tab>('identical');
  const [expanded, setExpanded] = useState<string | null>(null);
  const [shownCount, setShownCount] = useState(PAGE_OF_CARDS);
  const [selected, setSelected] = useState<Set<string>>(() => new Set());
  const [groupSel, setGroupSel] = useState<Set<string>>(() => new Set());
  const [names, setNames] = useState('');
  const [extensions, setExtensions] = useState<string[]>([]);
  const [sort, setSort] = useState<SortKey>('wasted');
  const [minSimilarity, setMinSimilarity] = useState(0);
  const [confirming, setConfirming] = useState(false);
  const [trashing, setTrashing] = useState(false);
  const [outcome, setOutcome] = useState<TrashOutcome | null>(null);
  const [trashError, setTrashError] = useState<string | null>(null);
  const [scanError, setScanError] = useState<string | null>(null);
  const [excluded, changeExcluded] = useExcludedSet();
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  const scanRuns = scanning || task?.key === 'find_duplicates';
  const blockedBy = task && task.key !== 'find_duplicates' ? (TASK_LABELS[task.key] ?? task.key) : null;
  const trash = WORDS.trashName;

  const scan = useCallback(
    async (next: ScanMode) => {
      if (scanRuns || blockedBy !== null) return;
      setScanError(null);
      setScanning(true);
      try {
        const answer = await findAllDuplicates(SCAN_THRESHOLDS[next]);
        if (!live.current) return;
        setGroups(scanned(groupsOfAnswer(answer)));
        setMode(next);
        setScanned(true);
      } catch (e) {
        if (!live.current) return;
        const text = scanErrorText(e);
        if (text !== null) {
          console.error('Failed to find duplicates:', e);
          setScanError(text);
        }
      } finally {
        if (live.current) setScanning(false);
      }
    },
    [scanRuns, blockedBy],
  );
  const scanAfresh = (next: ScanMode) => {
    setOutcome(null);
    setTrashError(null);
    void scan(next);
  };

  // The first scan when the view opens and no task holds the slot.
  const opened = useRef(false);
  useEffect(() => {
    if (opened.current) return;
    opened.current = true;
    if (!task) void scan('strict');
    // Only at opening: later task changes do not start a scan by themselves.
  }, []);

  const visible = useMemo(() => groups.filter((g) => !excluded.has(g.hash)), [groups, excluded]);
  const identical = useMemo(() => visible.filter((g) => g.group.match_type === 'identical'), [visible]);
  const near = useMemo(() => visible.filter((g) => g.group.match_type === 'near'), [visible]);
  const excludedList = useMemo(() => groups.filter((g) => excluded.has(g.hash)), [groups, excluded]);
  const keepers = useMemo(() => keepersOf(visible), [visible]);
  const isNear = tab === 'near';
  const current = isNear ? near : identical;
  const shown = useMemo(
    () => shownGroups(current, { names, extensions, minSimilarity, sort, near: isNear }),
    [current, names, extensions, minSimilarity, sort, isNear],
  );
  const toTrash = useMemo(() => trashSet(selected, current, keepers), [selected, current, keepers]);
  const counts = useMemo(() => similarityCounts(current), [current]);
  const extOptions = useMemo(() => extensionOptions(current).map((e) => ({ value: e, label: `.${e}` })), [current]);
  const listWasted = useMemo(() => current.reduce((s, g) => s + g.wasted, 0), [current]);

  const resetShown = () => setShownCount(PAGE_OF_CARDS);
  const chooseTab = (next: Tab) => {
    setTab(next);
    setNames('');
    setExtensions([]);
    setMinSimilarity(0);
    setSort(next === 'near' ? 'sim_high' : 'wasted');
    setGroupSel(new Set());
    setConfirming(false);
    resetShown();
  };

  const deselectFilesOf = (keys: ReadonlySet<string>) =>
    setSelected((prev) => {
      const next = new Set(prev);
      for (const g of groups) if (keys.has(g.hash)) for (const f of g.group.files) next.delete(f.path);
      return next;
    });
  const exclude = (hashes: ReadonlySet<string>) => {
    changeExcluded((prev) => new Set([...prev, ...hashes]));
    deselectFilesOf(hashes);
    setGroupSel((prev) => new Set([...prev].filter((h) => !hashes.has(h))));
  };

  const toggleFile = (path: string) =>
    setSelected((prev) => {
      const next = new Set(prev);
      if (next.has(path)) next.delete(path);
      else next.add(path);
      return next;
    });
  const selectAllOf = (g: ScannedGroup) =>
    setSelected((prev) => new Set([...prev, ...g.group.files.filter((f) => isSelectable(f.path, g, keepers)).map((f) => f.path)]));
  const deselectAllOf = (g: ScannedGroup) =>
    setSelected((prev) => new Set([...prev].filter((p) => !g.group.files.some((f) => f.path === p))));
  const cleanAll = () =>
    setSelected(new Set(shown.flatMap((g) => g.group.files.filter((f) => isSelectable(f.path, g, keepers)).map((f) => f.path))));
  const deselectList = () =>
    setSelected((prev) => {
      const next = new Set(prev);
      for (const g of current) for (const f of g.group.files) next.delete(f.path);
      return next;
    });

  const confirmTrash = async () => {
    if (toTrash.paths.length === 0 || trashing) return;
    setTrashing(true);
    setTrashError(null);
    try {
      const answer = await trashFiles(toTrash.paths);
      if (!live.current) return;
      setSelected(new Set());
      setConfirming(false);
      await scan(mode);
      if (live.current) setOutcome(outcomeOfAnswer(answer, toTrash.paths.length));
    } catch (e) {
      if (!live.current) return;
      console.error('Failed to trash:', e);
      const text = typeof e === 'string' ? e : e instanceof Error ? e.message : String(e);
      setTrashError(`Couldn't move the files to the ${trash}: ${text.slice(0, 160)}`);
    } finally {
      if (live.current) setTrashing(false);
    }
  };

  const allShownSelected = shown.length > 0 && shown.every((g) => groupSel.has(g.hash));
  const someShownSelected = shown.some((g) => groupSel.has(g.hash));
  const groupBox = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (groupBox.current) groupBox.current.indeterminate = someShownSelected && !allShownSelected;
  }, [someShownSelected, allShownSelected]);

  const summary = !wasScanned
    ? 'Click Scan to check'
    : current.length === 0
      ? isNear
        ? 'No near-matches found'
        : 'No identical duplicates found'
      : shown.length === current.length
        ? `${plural(current.length, 'group', 'groups')}: ${formatSize(listWasted)} wasted`
        : `${shown.length} of ${current.length} groups visible`;

  const scanDisabled = scanRuns || blockedBy !== null;
  const scanTip = blockedBy !== null ? `Blocked: ${blockedBy} is running` : '';
  const tabs: Array<[Tab, string, number]> = [
    ['identical', 'Identical', identical.length],
    ['near', 'Near-matches', near.length],
    ['excluded', 'Excluded', excludedList.length],
  ];
  const cards = shown.slice(0, shownCount);

  return (
    <div data-vn-duplicates aria-busy={scanRuns} className="flex flex-col gap-4">
      <header>
        <h1 className="text-2xl font-semibold">Duplicates</h1>
        <p className="text-sm" style={muted}>
          Find and remove duplicate files to free up disk space.
        </p>
      </header>
      <div role="tablist" className="flex gap-1">
        {tabs.map(([value, label, count]) => (
          <button
            key={value}
            type="button"
            role="tab"
            aria-selected={tab === value}
            data-vn-dup-tab={value}
            onClick={() => chooseTab(value)}
            className="rounded-md px-3 py-1 text-sm"
            style={tab === value ? { background: 'var(--bg-active)', color: 'var(--accent-text)' } : muted}
          >
            {label} ({count})
          </button>
        ))}
      </div>

      {tab === 'excluded' ? (
        <ExcludedTab
          list={excludedList}
          onRestore={(h) => changeExcluded((prev) => new Set([...prev].filter((x) => x !== h)))}
          onRestoreAll={() => changeExcluded(() => new Set())}
        />
      ) : (
        <>
          <div className="flex flex-wrap items-center gap-2">
            <p data-vn-dup-summary role="status" className="mr-auto text-sm" style={muted}>
              {summary}
            </p>
            {isNear && (
              <>
                <Tooltip content="0.95: only very confident matches">
                  <button type="button" disabled={scanDisabled} onClick={() => scanAfresh('strict')} className="rounded-md px-2 py-1 text-xs disabled:opacity-50" style={{ ...chip, fontWeight: mode === 'strict' ? 600 : 400 }}>
                    Strict
                  </button>
                </Tooltip>
                <Tooltip content="0.85: broader, catches reformatted files">
                  <button type="button" disabled={scanDisabled} onClick={() => scanAfresh('loose')} className="rounded-md px-2 py-1 text-xs disabled:opacity-50" style={{ ...chip, fontWeight: mode === 'loose' ? 600 : 400 }}>
                    Loose
                  </button>
                </Tooltip>
              </>
            )}
            {current.length > 0 && (
              <button type="button" data-vn-dup-clean-all onClick={cleanAll} className="inline-flex items-center gap-1 rounded-md px-2 py-1 text-xs" style={chip}>
                <Sparkles size={12} aria-hidden="true" /> Clean All
              </button>
            )}
            <Tooltip content={scanTip}>
              <button type="button" data-vn-dup-scan disabled={scanDisabled} onClick={() => scanAfresh(mode)} className="inline-flex items-center gap-1 rounded-md px-3 py-1 text-xs font-medium disabled:opacity-50" style={{ background: 'var(--accent-fill)', color: 'white' }}>
                {scanRuns ? <Loader2 size={12} className="animate-spin-1s" aria-hidden="true" /> : <Search size={12} aria-hidden="true" />} Scan
              </button>
            </Tooltip>
          </div>

          {current.length > 0 && (
            <div className="flex flex-wrap items-center gap-2">
              <input
                value={names}
                onChange={(e) => {
                  setNames(e.target.value);
                  resetShown();
                }}
                placeholder="Filter by name..."
                aria-label="Filter by name"
                className="rounded-md px-2 py-1 text-xs outline-none"
                style={chip}
              />
              <FilterDropdown
                label="Extension"
                options={extOptions}
                selected={extensions}
                multi
                searchable
                selectAll
                width={180}
                onChange={(v) => {
                  setExtensions(Array.isArray(v) ? v : [v]);
                  resetShown();
                }}
              />
              <FilterDropdown
                label="Sort"
                options={sortOptions(isNear)}
                selected={[sort]}
                width={180}
                onChange={(v) => {
                  setSort((Array.isArray(v) ? v[0] : v) as SortKey);
                  resetShown();
                }}
              />
              {isNear && (
                <div className="flex items-center gap-1 text-xs">
                  <span style={muted}>Similarity:</span>
                  {SIMILARITY_FILTERS.map((f, i) => (
                    <button
                      key={f.label}
                      type="button"
                      aria-pressed={minSimilarity === f.value}
                      onClick={() => {
                        setMinSimilarity(f.value);
                        resetShown();
                      }}
                      className="rounded-md px-2 py-0.5"
                      style={{ ...chip, fontWeight: minSimilarity === f.value ? 600 : 400 }}
                    >
                      {f.label} ({counts[i]})
                    </button>
                  ))}
                </div>
              )}
            </div>
          )}

          {toTrash.paths.length > 0 && !confirming && (
            <div data-vn-dup-trash-bar className="flex items-center gap-2 rounded-md px-3 py-2 text-sm" style={chip}>
              <span className="mr-auto">
                {plural(toTrash.paths.length, 'file', 'files')} ({formatSize(toTrash.bytes)})
              </span>
              <button type="button" onClick={deselectList} className="rounded px-2 py-0.5 text-xs">
                Deselect
              </button>
              <button type="button" onClick={() => setConfirming(true)} className="inline-flex items-center gap-1 rounded px-2 py-0.5 text-xs" style={{ background: 'var(--danger-fill)', color: 'white' }}>
                <Trash2 size={12} aria-hidden="true" /> Move to Trash
              </button>
            </div>
          )}
          {confirming && (
            <div data-vn-dup-confirm role="alertdialog" aria-label="Move to Trash" className="flex flex-col gap-2 rounded-md px-3 py-2 text-sm" style={chip}>
              <p className="font-medium">
                Move {plural(toTrash.paths.length, 'file', 'files')} ({formatSize(toTrash.bytes)}) to {trash}?
              </p>
              <p className="text-xs" style={muted}>
                Files can be recovered from the {trash}. The file marked KEEP in each group stays.
              </p>
              <div className="flex gap-2">
                <button type="button" disabled={trashing} onClick={() => void confirmTrash()} className="rounded px-2 py-0.5 text-xs disabled:opacity-50" style={{ background: 'var(--danger-fill)', color: 'white' }}>
                  {trashing ? 'Moving…' : 'Confirm'}
                </button>
                <button type="button" disabled={trashing} onClick={() => setConfirming(false)} className="rounded px-2 py-0.5 text-xs disabled:opacity-50">
                  Cancel
                </button>
              </div>
              {trashError && (
                <p role="alert" className="text-xs" style={{ color: 'var(--danger-text)' }}>
                  {trashError}
                </p>
              )}
            </div>
          )}
          {outcome && <OutcomeLines outcome={outcome} trash={trash} />}
          {scanError && (
            <p data-vn-dup-error role="alert" className="rounded-md px-3 py-2 text-sm" style={{ color: 'var(--danger-text)', ...chip }}>
              {scanError}
            </p>
          )}

          {shown.length > 0 && (
            <div className="flex items-center gap-2 text-xs" style={muted}>
              <input
                ref={groupBox}
                type="checkbox"
                aria-label="Select all shown groups"
                checked={allShownSelected}
                onChange={() => setGroupSel(allShownSelected ? new Set() : new Set(shown.map((g) => g.hash)))}
              />
              {groupSel.size > 0 ? (
                <>
                  <span>{plural(groupSel.size, 'group', 'groups')} selected</span>
                  <button type="button" onClick={() => exclude(new Set(groupSel))} className="inline-flex items-center gap-1 rounded px-2 py-0.5" style={chip}>
                    <EyeOff size={12} aria-hidden="true" /> Exclude selected
                  </button>
                  <button type="button" onClick={() => setGroupSel(new Set())} className="rounded px-2 py-0.5">
                    Clear
                  </button>
                </>
              ) : (
                <span>Select groups to exclude in bulk</span>
              )}
            </div>
          )}
          <div className="flex flex-col gap-2">
            {cards.map((g) => (
              <DuplicateGroupCard
                key={g.hash}
                item={g}
                keepers={keepers}
                selected={selected}
                expanded={expanded === g.hash}
                groupSelected={groupSel.has(g.hash)}
                onToggleExpanded={() => setExpanded((e) => (e === g.hash ? null : g.hash))}
                onToggleGroup={() =>
                  setGroupSel((prev) => {
                    const next = new Set(prev);
                    if (next.has(g.hash)) next.delete(g.hash);
                    else next.add(g.hash);
                    return next;
                  })
                }
                onToggleFile={toggleFile}
                onSelectAll={() => selectAllOf(g)}
                onDeselectAll={() => deselectAllOf(g)}
                onExclude={() => exclude(new Set([g.hash]))}
              />
            ))}
          </div>
          {shown.length > cards.length && (
            <button type="button" data-vn-dup-more onClick={() => setShownCount((n) => n + PAGE_OF_CARDS)} className="self-center rounded-md px-3 py-1 text-xs" style={chip}>
              Show {Math.min(PAGE_OF_CARDS, shown.length - cards.length)} more{' '}
              <span style={muted}>
                ({cards.length} of {shown.length})
              </span>
            </button>
          )}
          {wasScanned && current.length === 0 && !scanRuns && (
            <div className="flex flex-col items-center gap-2 py-8 text-sm" style={muted}>
              <p>{isNear ? 'No near-matches found' : 'No identical duplicates found'}</p>
              {isNear && mode === 'strict' && (
                <button type="button" disabled={scanDisabled} onClick={() => scanAfresh('loose')} className="rounded-md px-3 py-1 text-xs" style={chip}>
                  Try a Loose scan (≥ 85%) →
                </button>
              )}
            </div>
          )}
          {current.length > 0 && shown.length === 0 && (
            <p className="py-8 text-center text-sm" style={muted}>
              No duplicates match your filters
            </p>
          )}
        </>
      )}
    </div>
  );
}

function OutcomeLines({ outcome, trash }: { outcome: TrashOutcome; trash: string }) {
  const rest = outcome.failures.length - 5;
  return (
    <div data-vn-dup-outcome role="status" className="flex flex-col gap-0.5 rounded-md px-3 py-2 text-sm" style={chip}>
      <p>{outcomeLine(outcome, trash)}</p>
      {outcome.failures.slice(0, 5).map((f) => (
        <p key={f.path} className="text-xs" title={f.path} style={muted}>
          {shortenPath(f.path)}: {f.reason}
        </p>
      ))}
      {rest > 0 && (
        <p className="text-xs" style={muted}>
          and {rest} more
        </p>
      )}
    </div>
  );
}

function ExcludedTab({
  list,
  onRestore,
  onRestoreAll,
}: {
  list: readonly ScannedGroup[];
  onRestore: (hash: string) => void;
  onRestoreAll: () => void;
}) {
  if (list.length === 0) {
    return (
      <div className="flex flex-col items-start gap-2">
        <p data-vn-dup-summary role="status" className="text-sm" style={muted}>
          No excluded groups
        </p>
      </div>
    );
  }
  return (
    <div className="flex flex-col gap-2">
      <div className="flex items-center gap-2">
        <p data-vn-dup-summary role="status" className="mr-auto text-sm" style={muted}>
          {plural(list.length, 'group', 'groups')} hidden from the duplicates list
        </p>
        <button type="button" onClick={onRestoreAll} className="inline-flex items-center gap-1 rounded-md px-2 py-1 text-xs" style={chip}>
          <RotateCcw size={12} aria-hidden="true" /> Restore all
        </button>
      </div>
      {list.map((g) => {
        const first = g.group.files[0];
        return (
          <div key={g.hash} data-vn-dup-excluded={g.hash} className="flex items-center gap-2 rounded-md px-3 py-2 text-sm" style={chip}>
            <FileThumb file={first} />
            <span className="min-w-0 flex-1 truncate" title={first.filename}>
              {first.filename}
            </span>
            <span className="text-xs" style={muted}>
              × {g.group.count}
            </span>
            <button type="button" onClick={() => onRestore(g.hash)} className="inline-flex items-center gap-1 rounded px-2 py-0.5 text-xs">
              <RotateCcw size={12} aria-hidden="true" /> Restore
            </button>
          </div>
        );
      })}
    </div>
  );
}
