// Guarded web storage: a storage that cannot be read behaves as empty, a failed write is
// ignored, and stored JSON of the wrong shape reads as absent.

function store(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

export function readText(key: string): string | null {
  try {
    return store()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeText(key: string, value: string | null): void {
  try {
    const s = store();
    if (value === null) s?.removeItem(key);
    else s?.setItem(key, value);
  } catch {
    // full or disabled storage: the value is simply not kept
  }
}

/** A stored JSON object; anything else (bad JSON, a list, a number) reads as null. */
export function readObject(key: string): Record<string, unknown> | null {
  const text = readText(key);
  if (text === null) return null;
  try {
    const v: unknown = JSON.parse(text);
    return typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}
