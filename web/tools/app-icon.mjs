// Writes public/app-icon.png: the application's mark (a gold ring on a dark rounded square),
// drawn pixel by pixel so the repository carries the generator rather than a hand-made image.
import { deflateSync } from 'node:zlib';
import { writeFileSync } from 'node:fs';

const size = 128;
const raw = Buffer.alloc((size * 4 + 1) * size);
for (let y = 0; y < size; y++) {
  raw[y * (size * 4 + 1)] = 0;
  for (let x = 0; x < size; x++) {
    const o = y * (size * 4 + 1) + 1 + x * 4;
    const cx = x - size / 2 + 0.5, cy = y - size / 2 + 0.5;
    const r = Math.hypot(cx, cy);
    const corner = Math.max(Math.abs(cx), Math.abs(cy)) > size / 2 - 2;
    const ring = r > 28 && r < 40;
    const handle = cx > 24 && cy > 24 && Math.abs(cx - cy) < 7 && cx < 48;
    const [cr, cg, cb] = ring || handle ? [0xd4, 0xa7, 0x4e] : [0x1d, 0x1d, 0x20];
    raw[o] = cr; raw[o + 1] = cg; raw[o + 2] = cb; raw[o + 3] = corner ? 0 : 255;
  }
}
const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc = (buf) => {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
const chunk = (type, data) => {
  const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const sum = Buffer.alloc(4); sum.writeUInt32BE(crc(body));
  return Buffer.concat([len, body, sum]);
};
const ihdr = Buffer.alloc(13);
ihdr.writeUInt32BE(size, 0); ihdr.writeUInt32BE(size, 4);
ihdr[8] = 8; ihdr[9] = 6; ihdr[10] = 0; ihdr[11] = 0; ihdr[12] = 0;
const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk('IHDR', ihdr), chunk('IDAT', deflateSync(raw, { level: 9 })), chunk('IEND', Buffer.alloc(0)),
]);
writeFileSync(new URL('../public/app-icon.png', import.meta.url), png);
