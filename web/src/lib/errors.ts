// The error text rule: turns any failure (a command's {code, message}, a thrown value) into the
// one line shown to the user. The result is plain text, rendered as a text node.
import type { Texts } from '../i18n/texts';

const TABLE_TEXT_ONLY = new Set([
  'not_ready',
  'embedder_unavailable',
  'updater_not_configured',
  'update_check_failed',
  'claude_running',
]);

const HAN = /[\u3400-\u9fff]/;

export interface CmdError {
  code: string;
  message: string;
}

export function isCmdError(e: unknown): e is CmdError {
  return (
    typeof e === 'object' &&
    e !== null &&
    typeof (e as CmdError).code === 'string' &&
    typeof (e as CmdError).message === 'string'
  );
}

function plain(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === 'string') return e;
  try {
    const s = JSON.stringify(e);
    return s === undefined ? String(e) : s;
  } catch {
    return String(e);
  }
}

export function errorText(e: unknown, t: Texts): string {
  if (!isCmdError(e)) return plain(e);
  const table = Object.prototype.hasOwnProperty.call(t.errors, e.code) ? t.errors[e.code] : undefined;
  if (table === undefined) return e.message;
  if (
    TABLE_TEXT_ONLY.has(e.code) ||
    e.message === '' ||
    (HAN.test(e.message) && !HAN.test(table))
  ) {
    return table;
  }
  return `${table} (${e.message})`;
}

/** A reply of another type than expected. */
export function unexpectedReply(type: unknown): CmdError {
  return { code: 'internal', message: `意外的响应 ${String(type)}` };
}
