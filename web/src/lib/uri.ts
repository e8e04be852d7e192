// File URIs from the service. Decoding never throws: an escape that is not two hex digits stays
// as written, and bytes that are not UTF-8 (Linux file names are bytes) become U+FFFD.

const utf8 = new TextDecoder('utf-8', { fatal: false });
const encoder = new TextEncoder();
const HEX = /^[0-9a-fA-F]{2}$/;

/** Percent-decodes text as UTF-8 bytes. */
export function percentDecode(text: string): string {
  if (!text.includes('%')) return text;
  const bytes: number[] = [];
  for (let i = 0; i < text.length; ) {
    const pair = text.slice(i + 1, i + 3);
    if (text[i] === '%' && HEX.test(pair)) {
      bytes.push(parseInt(pair, 16));
      i += 3;
      continue;
    }
    const cp = text.codePointAt(i)!;
    const ch = String.fromCodePoint(cp);
    for (const b of encoder.encode(ch)) bytes.push(b);
    i += ch.length;
  }
  return utf8.decode(new Uint8Array(bytes));
}

function parse(uri: string): URL | null {
  try {
    return new URL(uri);
  } catch {
    return null;
  }
}

/** The decoded path of a file: URL; any other text unchanged. */
export function uriPath(uri: string): string {
  const u = parse(uri);
  if (!u || u.protocol !== 'file:') return uri;
  return percentDecode(u.pathname);
}

/** The folder of a file: URL, or the host of another URL; unparsable text unchanged. */
export function uriFolder(uri: string): string {
  const u = parse(uri);
  if (!u) return uri;
  if (u.protocol !== 'file:') return u.host;
  const path = percentDecode(u.pathname);
  const cut = path.lastIndexOf('/');
  return cut <= 0 ? '/' : path.slice(0, cut);
}
