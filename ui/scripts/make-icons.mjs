// Draws the program's logo and writes every icon file the page and the native
// side use. Only Node's own modules; the output is the same on every run.
//
//   node scripts/make-icons.mjs      (from ui/)
//
// Writes ui/public/{logo.png,favicon.png,favicon.ico} and the repository's
// icons/{32x32.png,128x128.png,128x128@2x.png,icon.png,icon.ico}.

import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { deflateSync } from "node:zlib";

const here = dirname(fileURLToPath(import.meta.url));
const publicDir = join(here, "..", "public");
const iconsDir = join(here, "..", "..", "icons");

// Artwork in unit coordinates: a rounded square filled with the accent
// gradient, and a bold "V" cut in the page background colour.
const FROM = [0x24, 0x75, 0x53]; // #247553
const TO = [0x4c, 0xe0, 0xac]; // #4CE0AC
const MARK = [0x10, 0x13, 0x18]; // #101318
const RADIUS = 0.22;
const V_OUTER = [
  [0.22, 0.27],
  [0.4, 0.27],
  [0.5, 0.52],
  [0.6, 0.27],
  [0.78, 0.27],
  [0.58, 0.75],
  [0.42, 0.75],
];

function insideRoundedSquare(x, y) {
  const cx = Math.min(Math.max(x, RADIUS), 1 - RADIUS);
  const cy = Math.min(Math.max(y, RADIUS), 1 - RADIUS);
  const dx = x - cx;
  const dy = y - cy;
  return dx * dx + dy * dy <= RADIUS * RADIUS;
}

function insidePolygon(x, y, points) {
  let inside = false;
  for (let i = 0, j = points.length - 1; i < points.length; j = i++) {
    const [xi, yi] = points[i];
    const [xj, yj] = points[j];
    if (yi > y !== yj > y && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) inside = !inside;
  }
  return inside;
}

// RGBA pixels of the logo at `size` x `size`, 8 x 8 samples per pixel.
function draw(size) {
  const samples = 8;
  const pixels = Buffer.alloc(size * size * 4);
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      let cover = 0;
      let mark = 0;
      for (let sy = 0; sy < samples; sy++) {
        for (let sx = 0; sx < samples; sx++) {
          const x = (px + (sx + 0.5) / samples) / size;
          const y = (py + (sy + 0.5) / samples) / size;
          if (!insideRoundedSquare(x, y)) continue;
          cover++;
          if (insidePolygon(x, y, V_OUTER)) mark++;
        }
      }
      const o = (py * size + px) * 4;
      if (cover === 0) continue;
      const t = (px + py + 1) / (2 * size);
      const fill = FROM.map((c, i) => c + (TO[i] - c) * t);
      const m = mark / cover;
      for (let i = 0; i < 3; i++) pixels[o + i] = Math.round(fill[i] * (1 - m) + MARK[i] * m);
      pixels[o + 3] = Math.round((255 * cover) / (samples * samples));
    }
  }
  return pixels;
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "ascii");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

function png(size) {
  const pixels = draw(size);
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8; // bit depth
  header[9] = 6; // RGBA
  const rows = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y++) {
    rows[y * (size * 4 + 1)] = 0; // no filter
    pixels.copy(rows, y * (size * 4 + 1) + 1, y * size * 4, (y + 1) * size * 4);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(rows, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// An .ico whose images are PNG streams, in the order given.
function ico(sizes) {
  const images = sizes.map(png);
  const dir = Buffer.alloc(6 + 16 * sizes.length);
  dir.writeUInt16LE(0, 0);
  dir.writeUInt16LE(1, 2);
  dir.writeUInt16LE(sizes.length, 4);
  let offset = dir.length;
  sizes.forEach((size, i) => {
    const e = 6 + 16 * i;
    dir[e] = size >= 256 ? 0 : size;
    dir[e + 1] = size >= 256 ? 0 : size;
    dir[e + 2] = 0;
    dir[e + 3] = 0;
    dir.writeUInt16LE(1, e + 4);
    dir.writeUInt16LE(32, e + 6);
    dir.writeUInt32LE(images[i].length, e + 8);
    dir.writeUInt32LE(offset, e + 12);
    offset += images[i].length;
  });
  return Buffer.concat([dir, ...images]);
}

const icoFile = ico([256, 128, 64, 48, 32, 24, 16]);
const files = [
  [join(publicDir, "logo.png"), png(512)],
  [join(publicDir, "favicon.png"), png(32)],
  [join(publicDir, "favicon.ico"), icoFile],
  [join(iconsDir, "32x32.png"), png(32)],
  [join(iconsDir, "128x128.png"), png(128)],
  [join(iconsDir, "128x128@2x.png"), png(256)],
  [join(iconsDir, "icon.png"), png(512)],
  [join(iconsDir, "icon.ico"), icoFile],
];
for (const [path, bytes] of files) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, bytes);
  console.log(`${path} ${bytes.length} bytes`);
}
