// The wizard's first step: where to index (the whole PC, the home folders or folders the user
// picks) and which file types, with the live details of the chosen scope (an estimate of the
// whole PC's files, the home folders found, the picked list). Lookups whose answers arrive
// after a newer one was asked are dropped; the estimate waits 400 ms after the last change.
// Every choice goes into the store's draft.
import { Check, FolderOpen, HardDrive, Home, Loader2, Plus, X } from 'lucide-react';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { estimateScope, getHomeFolderRoots, getTypeGroups } from '../commandClient';
import { openDialog } from '../shell/core';
import { useAppStore, useAppStoreApi, type OnboardingDraft, type OnboardingScope } from '../store/appStore';
import { StepHeader } from './StepHeader';
import {
  ESTIMATE_DEBOUNCE_MS,
  folderName,
  homeCardText,
  homeLookupGroups,
  isLowMemory,
  lowMemoryLine,
  parseEstimate,
  parseTypeGroups,
  typeGroupLabel,
  wholePcDetails,
  type ScopeEstimate,
  type TypeGroup,
} from './wizardRules';

/** The latest-request guard: each call gives a token; only the newest token is current. */
function useLatest() {
  const seq = useRef(0);
  return { next: () => ++seq.current, current: (n: number) => n === seq.current };
}

function ScopeCard({
  id,
  chosen,
  title,
  text,
  icon,
  onChoose,
}: {
  id: OnboardingScope;
  chosen: boolean;
  title: string;
  text: string;
  icon: ReactNode;
  onChoose: (id: OnboardingScope) => void;
}) {
  return (
    <button
      type="button"
      role="radio"
      aria-checked={chosen}
      data-vn-scope-card={id}
      onClick={() => onChoose(id)}
      className="flex items-start gap-3 rounded-xl p-4 text-left transition-fast"
      style={{
        background: chosen ? 'var(--bg-active)' : 'var(--bg-secondary)',
        border: `1.5px solid ${chosen ? 'var(--color-brand-blue)' : 'var(--border-color)'}`,
      }}
    >
      <span className="mt-0.5" style={{ color: 'var(--accent-text)' }} aria-hidden="true">
        {icon}
      </span>
      <span className="min-w-0 flex-1">
        <span className="block text-sm font-semibold">{title}</span>
        <span className="block text-xs" style={{ color: 'var(--text-secondary)' }}>
          {text}
        </span>
      </span>
      {chosen && <Check size={16} aria-hidden="true" style={{ color: 'var(--color-brand-blue)' }} />}
    </button>
  );
}

export function ScopeStep() {
  const api = useAppStoreApi();
  const mode = useAppStore((s) => s.onboardingMode);
  const draft = useAppStore((s) => s.onboardingDraft);
  const hardware = useAppStore((s) => s.hardwareInfo);
  const [groups, setGroups] = useState<TypeGroup[] | null>(null);
  const [roots, setRoots] = useState<string[] | null>(null);
  const [estimate, setEstimate] = useState<ScopeEstimate | null>(null);
  const [counting, setCounting] = useState(false);
  const [userChose, setUserChose] = useState(false);
  const remembered = useRef<string[] | null>(null);
  const rootsReq = useLatest();
  const estimateReq = useLatest();
  const update = (patch: Partial<OnboardingDraft>) =>
    api.getState().updateOnboardingDraft(patch);

  // The type groups, once; a draft without groups takes the default ones.
  useEffect(() => {
    let live = true;
    getTypeGroups().then(
      (list) => {
        if (!live) return;
        const parsed = parseTypeGroups(list);
        setGroups(parsed);
        if (!api.getState().onboardingDraft.typeGroups)
          update({ typeGroups: parsed.filter((g) => g.default_on).map((g) => g.id) });
      },
      (e) => console.error('getTypeGroups failed:', e),
    );
    return () => {
      live = false;
    };
  }, [api]);

  // The home folders of the default groups (and media while it is on).
  const lookup = homeLookupGroups(draft.typeGroups);
  const lookupKey = lookup.join(',');
  useEffect(() => {
    const token = rootsReq.next();
    setRoots(null);
    getHomeFolderRoots(lookupKey.split(',')).then(
      (list) => {
        if (rootsReq.current(token)) setRoots(Array.isArray(list) ? list.filter((p) => typeof p === 'string') : []);
      },
      (e) => {
        console.error('getHomeFolderRoots failed:', e);
        if (rootsReq.current(token)) setRoots([]);
      },
    );
  }, [lookupKey]);

  // The whole PC's estimate, 400 ms after the last change of scope or groups.
  const groupsKnown = groups !== null && draft.typeGroups !== undefined;
  const estimateKey = draft.scope === 'whole_pc' && groupsKnown ? (draft.typeGroups ?? []).join(',') : null;
  useEffect(() => {
    if (estimateKey === null) {
      estimateReq.next();
      setCounting(false);
      return;
    }
    const token = estimateReq.next();
    setCounting(true);
    const t = setTimeout(() => {
      estimateScope(estimateKey === '' ? [] : estimateKey.split(',')).then(
        (v) => {
          if (!estimateReq.current(token)) return;
          setEstimate(parseEstimate(v));
          setCounting(false);
        },
        (e) => {
          console.error('estimateScope failed:', e);
          if (estimateReq.current(token)) setCounting(false);
        },
      );
    }, ESTIMATE_DEBOUNCE_MS);
    return () => clearTimeout(t);
  }, [estimateKey]);

  // A first run on a low-memory machine starts on the home folders until the user chooses.
  const lowMemory = isLowMemory(hardware);
  useEffect(() => {
    if (mode === 'first-run' && lowMemory && !userChose && draft.scope === 'whole_pc') update({ scope: 'home' });
  }, [mode, lowMemory, userChose, draft.scope]);

  // A revisit on the home scope shows the home folders as its folders (the earlier list is
  // kept for "Folders I pick").
  useEffect(() => {
    if (mode !== 'revisit' || draft.scope !== 'home' || roots === null) return;
    const same = roots.length === draft.folders.length && roots.every((r, i) => r === draft.folders[i]);
    if (same) return;
    if (remembered.current === null) remembered.current = draft.folders;
    update({ folders: roots });
  }, [mode, draft.scope, roots]);

  const choose = (scope: OnboardingScope) => {
    setUserChose(true);
    if (scope === 'picked' && mode === 'revisit' && remembered.current !== null) {
      update({ scope, folders: remembered.current });
      remembered.current = null;
      return;
    }
    update({ scope });
  };

  const addFolder = async () => {
    try {
      const path = await openDialog({ directory: true, multiple: false, title: 'Pick a folder to index' });
      if (typeof path !== 'string') throw new Error('cancelled');
      const folders = api.getState().onboardingDraft.folders;
      if (!folders.includes(path)) update({ folders: [...folders, path] });
    } catch (e) {
      console.warn('Folder dialog cancelled or failed:', e);
    }
  };

  const toggleGroup = (id: string) => {
    const current = api.getState().onboardingDraft.typeGroups ?? [];
    update({ typeGroups: current.includes(id) ? current.filter((g) => g !== id) : [...current, id] });
  };

  const whole = wholePcDetails(estimate, groupsKnown);
  return (
    <>
      <StepHeader
        title="What should Vantorel search?"
        subtitle="The whole PC with everyday documents is the fast default: system folders are skipped, and search works within seconds."
      />
      <div role="radiogroup" aria-label="Where to index" className="flex flex-col gap-2">
        <ScopeCard
          id="whole_pc"
          chosen={draft.scope === 'whole_pc'}
          title="My whole PC"
          text="Every drive, everyday file types. System and program folders are left out."
          icon={<HardDrive size={18} />}
          onChoose={choose}
        />
        <ScopeCard
          id="home"
          chosen={draft.scope === 'home'}
          title="My home folders"
          text={homeCardText(roots)}
          icon={<Home size={18} />}
          onChoose={choose}
        />
        <ScopeCard
          id="picked"
          chosen={draft.scope === 'picked'}
          title="Folders I pick"
          text="Only the folders you choose, read in full."
          icon={<FolderOpen size={18} />}
          onChoose={choose}
        />
      </div>

      <div
        aria-live="polite"
        data-vn-scope-details={draft.scope}
        className="flex flex-col gap-1 rounded-lg p-3 text-xs"
        style={{ background: 'var(--bg-secondary)', color: 'var(--text-secondary)' }}
      >
        {draft.scope === 'whole_pc' && (
          <>
            <p className="flex items-center gap-2 font-medium" style={{ color: 'var(--text-primary)' }}>
              {counting && <Loader2 size={12} className="animate-spin-1s" aria-hidden="true" />}
              {whole.first}
            </p>
            <p>{whole.second}</p>
          </>
        )}
        {draft.scope === 'home' && (
          <>
            {roots === null ? (
              <p className="flex items-center gap-2">
                <Loader2 size={12} className="animate-spin-1s" aria-hidden="true" />
                Finding your home folders…
              </p>
            ) : roots.length === 0 ? (
              <p>No standard home folders were found for this account. Pick folders instead.</p>
            ) : (
              <p className="font-medium" style={{ color: 'var(--text-primary)' }}>
                {roots.map((r, i) => (
                  <span key={r}>
                    {i > 0 && (i === roots.length - 1 ? ' and ' : ', ')}
                    <span title={r}>{folderName(r)}</span>
                  </span>
                ))}
              </p>
            )}
            <p>
              {mode === 'first-run' && lowMemory && !userChose
                ? lowMemoryLine(hardware?.total_ram_mb ?? 0)
                : 'Everything inside is read in full. Files that live only in the cloud are indexed by name.'}
            </p>
          </>
        )}
        {draft.scope === 'picked' && (
          <>
            <ul className="flex flex-col gap-1" data-vn-picked-folders>
              {draft.folders.map((f) => (
                <li key={f} className="flex items-center gap-2">
                  <FolderOpen size={14} aria-hidden="true" />
                  <span className="font-medium" style={{ color: 'var(--text-primary)' }}>
                    {folderName(f)}
                  </span>
                  <span className="min-w-0 flex-1 truncate">{f}</span>
                  <button
                    type="button"
                    aria-label={`Remove ${f}`}
                    onClick={() => update({ folders: api.getState().onboardingDraft.folders.filter((x) => x !== f) })}
                  >
                    <X size={14} aria-hidden="true" />
                  </button>
                </li>
              ))}
            </ul>
            <button
              type="button"
              onClick={() => void addFolder()}
              className="inline-flex w-fit items-center gap-1 rounded-md px-2 py-1 text-xs font-medium"
              style={{ border: '1px solid var(--border-color)', color: 'var(--text-primary)' }}
            >
              <Plus size={12} aria-hidden="true" />
              Add folder
            </button>
            {draft.folders.length === 0 && <p>Nothing picked yet. Each folder is read in full.</p>}
          </>
        )}
      </div>

      <div role="group" aria-label="File types" className="flex flex-col gap-2">
        <span className="text-xs font-semibold" style={{ color: 'var(--text-secondary)' }}>
          File types
        </span>
        {groups === null ? (
          <span className="text-xs" style={{ color: 'var(--text-tertiary)' }}>
            Loading…
          </span>
        ) : (
          <div className="flex flex-wrap gap-2">
            {groups.map((g) => {
              const on = (draft.typeGroups ?? []).includes(g.id);
              return (
                <button
                  key={g.id}
                  type="button"
                  role="checkbox"
                  aria-checked={on}
                  data-vn-type-group={g.id}
                  onClick={() => toggleGroup(g.id)}
                  className="rounded-full px-3 py-1 text-xs transition-fast"
                  style={{
                    background: on ? 'var(--accent-fill)' : 'var(--bg-secondary)',
                    color: on ? '#fff' : 'var(--text-secondary)',
                    border: '1px solid var(--border-color)',
                  }}
                >
                  {typeGroupLabel(g)}
                </button>
              );
            })}
          </div>
        )}
      </div>
    </>
  );
}
