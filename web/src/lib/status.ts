// Status page model: the service cell, the indexed counts and each level's progress cell.

export interface Progress {
  done: number;
  total: number;
}

export type LevelCell = { kind: 'done' } | { kind: 'waiting' } | { kind: 'bar'; percent: number };

/** A level's cell, given the level before it (none for level 0). */
export function levelCell(level: Progress | undefined, before: Progress | undefined | null): LevelCell {
  const done = level?.done ?? 0;
  const total = level?.total ?? 0;
  if (total === 0 || done >= total) return { kind: 'done' };
  const beforeComplete = !before || before.total === 0 || before.done >= before.total;
  if (done === 0 && !beforeComplete) return { kind: 'waiting' };
  return { kind: 'bar', percent: Math.floor((done * 100) / total) };
}

/** Files, folders and bookmarks out of the level-0 total; files never below 0. */
export function indexedCounts(l0Total: number, bookmarks: number, folders: number | undefined) {
  return { files: Math.max(0, l0Total - bookmarks - (folders ?? 0)), folders, bookmarks };
}

/** The drive name of a root on a removable drive (/Volumes/{name} there, /media/{user}/{name},
 * /run/media/{user}/{name} or /mnt/{name} here), else null. */
export function driveName(root: string): string | null {
  const m = /^(?:\/Volumes|\/media\/[^/]+|\/run\/media\/[^/]+|\/mnt)\/([^/]+)/.exec(root);
  return m ? m[1] : null;
}
