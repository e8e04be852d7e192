// The semantic model as the settings panel, the status page and onboarding show it: sizes and
// percentages of a download or a model switch, the low-memory advice, and the outage counter of
// the pollers.
import { isCmdError } from './errors';
import type { Texts } from '../i18n/texts';

export interface ModelDownload {
  state: string;
  done: number;
  total: number;
  error?: string | null;
  error_kind?: string | null;
}

export interface ModelSwitch {
  from: string;
  to: string;
  done: number;
  total: number;
}

export interface Embedder {
  model_id: string | null;
  available: boolean;
  reason: string | null;
  configured: string;
  switch: ModelSwitch | null;
  download: ModelDownload | null;
}

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : 0);
const text = (v: unknown) => (typeof v === 'string' ? v : null);

/** The embedder record of a status report; members of the wrong type read as absent. */
export function asEmbedder(status: unknown): Embedder | null {
  const e = (status as { embedder?: unknown } | null)?.embedder as Record<string, unknown> | undefined;
  if (typeof e !== 'object' || e === null) return null;
  const d = e.download as Record<string, unknown> | undefined;
  const s = e.switch as Record<string, unknown> | undefined;
  return {
    model_id: text(e.model_id),
    available: e.available === true,
    reason: text(e.reason),
    configured: text(e.configured) ?? '',
    download:
      typeof d === 'object' && d !== null && typeof d.state === 'string'
        ? { state: d.state, done: num(d.done), total: num(d.total), error: text(d.error), error_kind: text(d.error_kind) }
        : null,
    switch:
      typeof s === 'object' && s !== null && typeof s.to === 'string'
        ? { from: text(s.from) ?? '', to: s.to, done: num(s.done), total: num(s.total) }
        : null,
  };
}

/** Whole megabytes of a byte count. */
export const megabytes = (bytes: number) => Math.round(bytes / 1048576);

/** Download percentage of the model panel: done × 100 / max(total, 1). */
export const downloadPercent = (d: ModelDownload) => Math.floor((d.done * 100) / Math.max(d.total, 1));

/** Percentage without fraction, 0 when the total is 0. */
export const percentOf = (done: number, total: number) => (total > 0 ? Math.floor((done * 100) / total) : 0);

/** A switch's percentage, never above 100. */
export const switchPercent = (s: ModelSwitch) => Math.min(100, percentOf(s.done, s.total));

export const downloadRuns = (e: Embedder | null) => e?.download?.state === 'downloading' || e?.download?.state === 'done';

/** The text of a failed download: its kind's text, else the failure with its message. */
export function failedText(d: ModelDownload, t: Texts): string {
  const kind = d.error_kind ?? '';
  return Object.prototype.hasOwnProperty.call(t.model.errorKind, kind) ? t.model.errorKind[kind] : t.model.failed(d.error ?? '');
}

/** The low-memory advice: a memory figure of at most 8 GiB with the enhanced model configured. */
export const adviseStandard = (gib: number, configured: string) => gib > 0 && gib <= 8 && configured === 'bge-m3';

/** The model's display name for a switch's target id (another id shows itself). */
export function modelName(id: string, t: Texts): string {
  return Object.prototype.hasOwnProperty.call(t.status.modelNames, id) ? t.status.modelNames[id] : id;
}

/**
 * The outage counter of a poller: the count after a failure, and whether that failure shows.
 * daemon_unavailable shows only from the fifth in a row (the service restarts after a save);
 * every other failure shows at once.
 */
export function outage(count: number, e: unknown): { count: number; show: boolean } {
  if (isCmdError(e) && e.code === 'daemon_unavailable') return { count: count + 1, show: count + 1 >= 5 };
  return { count, show: true };
}

/** Level-1 percentage of onboarding's closing step: 100 when there is nothing to do. */
export function level1Done(status: unknown): number {
  const l1 = (status as { levels?: { l1?: { done?: unknown; total?: unknown } } } | null)?.levels?.l1;
  const total = num(l1?.total);
  return total === 0 ? 100 : Math.min(100, Math.floor((num(l1?.done) * 100) / total));
}

/** The status page's model cell: enhanced when the configured model (else the loaded one) is bge. */
export function isEnhanced(e: Embedder | null): boolean {
  return ((e?.configured || e?.model_id) ?? '').includes('bge');
}
