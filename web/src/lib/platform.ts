// Which system the page runs on. The Linux build shows its own wording for keys, the file
// manager and the like; the check is made once, from the user agent.
export function isMac(): boolean {
  return typeof navigator !== 'undefined' && /Macintosh|Mac OS X/.test(navigator.userAgent);
}
