// The status page: what the service is doing, what is indexed, and each source's progress.
// Refreshed every 3 s; a failure keeps the last data and shows its text at the top.

import { Bookmark, Check, Folder, HardDrive } from 'lucide-react';
import { BookmarkBox } from './BookmarkBox';
import { SwitchProgress } from '../settings/ModelSection';
import { asEmbedder, isEnhanced } from '../lib/model';
import { invoke } from '../shell';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useApp } from '../app/AppContext';
import { StatusDot } from '../ui/StatusDot';
import { useLang } from '../i18n/LangContext';
import { abbreviateHome, browserOf, clockTime, groupNumber } from '../lib/display';
import { errorText } from '../lib/errors';
import { driveName, indexedCounts, levelCell, type Progress } from '../lib/status';
import { request, type Reply } from '../rpc';

interface Levels {
  l0?: Progress;
  l1?: Progress;
  l2?: Progress;
}
interface Source {
  id: number;
  kind: string;
  root: string;
  offline?: boolean;
  levels?: Levels;
}

export function StatusPage() {
  const { t } = useLang();
  const { openSettings } = useApp();
  const [status, setStatus] = useState<Reply | null>(null);
  const [sources, setSources] = useState<Source[]>([]);
  const [error, setError] = useState<string | null>(null);
  const alive = useRef(true);
  const tRef = useRef(t);
  tRef.current = t;

  const refresh = useCallback(async () => {
    try {
      const [s, src] = await Promise.all([request({ type: 'status' }, 'status'), request({ type: 'sources' }, 'sources')]);
      if (!alive.current) return;
      setStatus(s);
      setSources(Array.isArray(src.sources) ? (src.sources as Source[]) : []);
      setError(null);
    } catch (e) {
      if (alive.current) setError(errorText(e, tRef.current));
    }
  }, []);

  useEffect(() => {
    alive.current = true;
    void refresh();
    const timer = setInterval(refresh, 3000);
    return () => {
      alive.current = false;
      clearInterval(timer);
    };
  }, [refresh]);

  const act = (type: 'pause' | 'resume') =>
    request({ type }, 'ok')
      .catch((e) => alive.current && setError(errorText(e, t)))
      .finally(() => void refresh());

  const levels = (status?.levels ?? {}) as Levels;
  const scheduler = (status?.scheduler ?? {}) as { state?: string; reason?: string | null };
  const daemon = typeof status?.daemon === 'string' ? status.daemon : '';
  const pausedByYou = scheduler.state === 'paused' && scheduler.reason === 'user';
  const working = [levels.l1, levels.l2].some((l) => l && l.done < l.total);
  const reason = scheduler.reason && scheduler.reason in t.status.reasons ? (scheduler.reason as keyof typeof t.status.reasons) : null;
  const bookmarkItems = ((status?.bookmarks as { items?: number } | undefined)?.items) ?? 0;
  const folders = typeof status?.folders === 'number' ? status.folders : undefined;
  const l0 = levels.l0?.total ?? 0;
  const counts = indexedCounts(l0, bookmarkItems, folders);
  const embedder = asEmbedder(status);
  const enhanced = isEnhanced(embedder);
  const modeWord = (status?.scheduler as { mode?: unknown } | undefined)?.mode;
  const mode = modeWord === 'aggressive' || modeWord === 'balanced' || modeWord === 'eco' ? modeWord : null;
  const bookmarkPart = status && typeof status.bookmarks === 'object' && status.bookmarks !== null ? (status.bookmarks as { dead_links?: unknown; duplicate_groups?: unknown }) : null;
  const startedAt = typeof status?.started_at === 'number' ? status.started_at : null;

  const title = daemon !== 'ready'
    ? (t.daemonState as Record<string, string>)[daemon] ?? daemon
    : pausedByYou ? t.status.pausedState : t.status.running;
  const second = pausedByYou
    ? t.status.pausedByYou
    : [startedAt !== null ? t.status.since(clockTime(new Date(startedAt * 1000))) : null, working ? t.status.indexingNow : t.status.idleNow]
        .filter(Boolean)
        .join(' · ');

  return (
    <div className="h-full overflow-auto p-4" data-testid="status-page">
      {error !== null && <div className="mb-2 text-error" role="alert">{error}</div>}
      {reason && (
        <div className="mb-3 flex items-center justify-between rounded bg-warn-bg px-3 py-2 text-warn" data-testid="reason">
          <span>{t.status.reasons[reason]}</span>
          {reason !== 'user' && <button className="underline" onClick={() => openSettings('general')}>{t.status.change}</button>}
        </div>
      )}
      {status?.full_disk_access === false && (
        <div className="mb-3 flex items-center justify-between gap-2 rounded bg-warn-bg px-3 py-2 text-warn" data-testid="disk-note">
          <span>{t.status.noDiskAccess}</span>
          <button className="shrink-0 underline" onClick={() => invoke('open_full_disk_access_settings').catch(() => {})}>{t.onboarding.openSettings}</button>
        </div>
      )}
      {status && (
        <div className="mb-4 grid grid-cols-4 gap-3">
          <div className="rounded border border-border p-3">
            <div className="text-muted-foreground">{t.status.service}</div>
            <div className="flex items-center gap-2 text-[15px] font-semibold">
              <StatusDot kind={pausedByYou ? 'paused' : daemon === 'ready' ? 'ok' : 'indexing'} label={title} />
              {title}
            </div>
            <div className="text-muted-foreground">{second}</div>
            {daemon === 'ready' && (
              <button className="mt-2 rounded border border-border bg-button-secondary px-2 py-0.5" onClick={() => act(pausedByYou ? 'resume' : 'pause')}>
                {pausedByYou ? t.status.resume : t.status.pause}
              </button>
            )}
          </div>
          <div className="rounded border border-border p-3" data-testid="indexed">
            <div className="text-muted-foreground">{t.status.indexed}</div>
            <div className="text-[15px] font-semibold">{groupNumber(l0)}</div>
            <div className="text-muted-foreground">
              {counts.folders === undefined
                ? t.status.filesAndBookmarks(groupNumber(counts.files), groupNumber(counts.bookmarks))
                : t.status.filesFoldersBookmarks(groupNumber(counts.files), groupNumber(counts.folders), groupNumber(counts.bookmarks))}
            </div>
          </div>
          <div className="rounded border border-border p-3" data-testid="model-cell">
            <div className="text-muted-foreground">{t.status.model}</div>
            <div className="text-[15px] font-semibold">{enhanced ? t.status.modelEnh : t.status.modelStd}</div>
            <div className="text-muted-foreground">{embedder?.available ? t.status.modelReady : t.status.unavailable(embedder?.reason ?? null)}</div>
            {embedder && <SwitchProgress e={embedder} />}
          </div>
          <div className="rounded border border-border p-3" data-testid="resources-cell">
            <div className="text-muted-foreground">{t.status.resources}</div>
            {mode && (
              <>
                <div className="text-[15px] font-semibold">{t.status.modeName[mode]}</div>
                <div className="text-muted-foreground">{t.status.modeHint[mode]}</div>
              </>
            )}
          </div>
        </div>
      )}
      {sources.length > 0 && (
        <table className="w-full" data-testid="sources">
          <thead>
            <tr className="text-left text-muted-foreground">
              <th className="font-normal">{t.status.progress}</th>
              <th className="font-normal">{t.level.l0}</th>
              <th className="font-normal">{t.level.l1}</th>
              <th className="font-normal">{t.level.l2}</th>
            </tr>
          </thead>
          <tbody>
            {sources.map((s) => {
              const lv = s.levels ?? {};
              const vol = driveName(s.root);
              const name = s.kind === 'bookmark' ? browserOf(s.root) : vol ? t.status.external(vol) : abbreviateHome(s.root);
              const total = groupNumber(lv.l0?.total ?? 0);
              return (
                <tr key={s.id} className="border-t border-border">
                  <td className="py-1.5">
                    <div className="flex items-center gap-1.5" title={s.root}>
                      {s.kind === 'bookmark' ? <Bookmark size={14} /> : vol ? <HardDrive size={14} /> : <Folder size={14} />}
                      {name}
                      {s.offline && <span className="rounded bg-muted px-1 text-xs">{t.status.offline}</span>}
                    </div>
                    <div className="text-muted-foreground">{s.kind === 'bookmark' ? t.status.entries(total) : t.status.files(total)}</div>
                  </td>
                  {([[lv.l0, null], [lv.l1, lv.l0], [lv.l2, lv.l1]] as const).map(([level, before], i) => {
                    const cell = levelCell(level, before);
                    return (
                      <td key={i}>
                        {cell.kind === 'done' ? (
                          <Check size={14} aria-label={t.status.done} className="text-success" />
                        ) : cell.kind === 'waiting' ? (
                          <span className="text-muted-foreground">{t.status.waiting}</span>
                        ) : (
                          <span className="flex items-center gap-1">
                            <span className="inline-block h-1.5 w-10 rounded bg-muted"><span className="block h-full rounded bg-primary" style={{ width: `${cell.percent}%` }} /></span>
                            {cell.percent}%
                          </span>
                        )}
                      </td>
                    );
                  })}
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
      {bookmarkPart && (
        <BookmarkBox
          deadLinks={typeof bookmarkPart.dead_links === 'number' ? bookmarkPart.dead_links : 0}
          duplicateGroups={typeof bookmarkPart.duplicate_groups === 'number' ? bookmarkPart.duplicate_groups : 0}
        />
      )}
    </div>
  );
}
