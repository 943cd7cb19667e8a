// Regenerates the icon files under public/icons and ../icons (run by hand: node scripts/make-icons.mjs).
// The stroke icons come from lucide's outlines; the brand mark is our own. PNGs need rsvg-convert
// (Debian package librsvg2-bin); the generated files are committed, so builds never need it.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { deflateSync, inflateSync, crc32 } from 'node:zlib';
import { fileURLToPath } from 'node:url';

const ui = join(dirname(fileURLToPath(import.meta.url)), '..');
const out = join(ui, 'public/icons');
const appIcons = join(ui, '../icons');
mkdirSync(out, { recursive: true });
mkdirSync(appIcons, { recursive: true });

function lucideNode(name) {
  const source = readFileSync(join(ui, `node_modules/lucide-solid/dist/source/icons/${name}.jsx`), 'utf8');
  const alias = /import \{ default as \w+ \} from "\.\/([\w-]+)"/.exec(source);
  if (alias) return lucideNode(alias[1]);
  const data = /var __iconData = (\{[\s\S]*?\n\});/.exec(source)[1];
  return new Function(`return ${data}`)().node;
}

function element([tag, attrs], extra = {}) {
  const all = { ...attrs, ...extra };
  delete all.key;
  const text = Object.entries(all).map(([k, v]) => `${k}="${v}"`).join(' ');
  return `<${tag} ${text}/>`;
}

const stroke = 'fill="none" stroke="#18181b" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"';
const strokeIcons = {
  'accessibility': 'person-arms-spread',
  'globe-02': 'globe',
  'shield-02': 'shield',
  'lock-password': 'lock-keyhole',
  'server-02': 'server',
  'eye-off': 'eye-off',
  'microphone-02': 'mic',
  'keyboard-01': 'keyboard',
  'checkmark-circle-02': 'circle-check',
  'search': 'search',
};
for (const [file, name] of Object.entries(strokeIcons)) {
  const viewBox = file === 'shield-02' ? '-1 -1 26 26' : '0 0 24 24';
  const body = lucideNode(name).map((n) => element(n)).join('').replaceAll('currentColor', '#18181b');
  writeFileSync(
    join(out, `${file}.svg`),
    `<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="${viewBox}" ${stroke}>${body}</svg>\n`,
  );
}
{
  // The alert icon is drawn in black with round caps only; its dot is a heavier stroke.
  const nodes = lucideNode('circle-alert');
  const body = nodes
    .map((n) => {
      const isDot = n[0] === 'line' && n[1].y1 === n[1].y2;
      return element(n, isDot ? { 'stroke-width': '2' } : {});
    })
    .join('');
  writeFileSync(
    join(out, 'alert-circle.svg'),
    `<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="#000" stroke-width="1.5" stroke-linecap="round">${body}</svg>\n`,
  );
}

// The brand mark: a slanted bar over an angular block with a notch cut into its right side.
const bar = 'M352 232H812L700 360H240Z';
const block = 'M240 424H708L800 540L676 608L788 792H240Z';
const gradient =
  '<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#f0a23c"/><stop offset="1" stop-color="#e0622a"/></linearGradient></defs>';
writeFileSync(
  join(out, 'logo-mark.svg'),
  `<svg xmlns="http://www.w3.org/2000/svg" viewBox="160 160 704 704">${gradient}<path fill="url(#g)" d="${bar}"/><path fill="url(#g)" d="${block}"/></svg>\n`,
);

const white = `<svg xmlns="http://www.w3.org/2000/svg" width="704" height="704" viewBox="160 160 704 704"><path fill="#fff" d="${bar}"/><path fill="#fff" d="${block}"/></svg>`;
// On the near-black tile the mark keeps a margin so it reads at small sizes.
const tile = `<svg xmlns="http://www.w3.org/2000/svg" width="704" height="704" viewBox="160 160 704 704"><rect x="160" y="160" width="704" height="704" fill="#0a0a0a"/><g transform="translate(512 512) scale(.72) translate(-512 -512)"><path fill="#fff" d="${bar}"/><path fill="#fff" d="${block}"/></g></svg>`;

// rsvg-convert writes an opaque image as RGB; the icon consumers expect RGBA throughout.
function pngChunks(bytes) {
  const chunks = [];
  for (let at = 8; at < bytes.length; ) {
    const length = bytes.readUInt32BE(at);
    chunks.push({ type: bytes.toString('latin1', at + 4, at + 8), data: bytes.subarray(at + 8, at + 8 + length) });
    at += 12 + length;
  }
  return chunks;
}

function unfilter(raw, width, height, bpp) {
  const stride = width * bpp;
  const out = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x++) {
      const v = raw[y * (stride + 1) + 1 + x];
      const a = x >= bpp ? out[y * stride + x - bpp] : 0;
      const b = y > 0 ? out[(y - 1) * stride + x] : 0;
      const c = x >= bpp && y > 0 ? out[(y - 1) * stride + x - bpp] : 0;
      let p = 0;
      if (filter === 1) p = a;
      else if (filter === 2) p = b;
      else if (filter === 3) p = (a + b) >> 1;
      else if (filter === 4) {
        const e = a + b - c;
        const [pa, pb, pc] = [Math.abs(e - a), Math.abs(e - b), Math.abs(e - c)];
        p = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      out[y * stride + x] = (v + p) & 0xff;
    }
  }
  return out;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])) >>> 0, 0);
  return Buffer.concat([head, data, crc]);
}

function forceRgba(file) {
  const chunks = pngChunks(readFileSync(file));
  const ihdr = chunks.find((c) => c.type === 'IHDR').data;
  const [width, height, colorType] = [ihdr.readUInt32BE(0), ihdr.readUInt32BE(4), ihdr[9]];
  if (colorType === 6) return;
  if (colorType !== 2 || ihdr[8] !== 8) throw new Error(`${file}: unexpected PNG layout`);
  const rgb = unfilter(inflateSync(Buffer.concat(chunks.filter((c) => c.type === 'IDAT').map((c) => c.data))), width, height, 3);
  const rows = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      rgb.copy(rows, y * (width * 4 + 1) + 1 + x * 4, (y * width + x) * 3, (y * width + x) * 3 + 3);
      rows[y * (width * 4 + 1) + 1 + x * 4 + 3] = 255;
    }
  }
  const header = Buffer.from(ihdr);
  header[9] = 6;
  writeFileSync(
    file,
    Buffer.concat([
      Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
      chunk('IHDR', header),
      chunk('IDAT', deflateSync(rows, { level: 9 })),
      chunk('IEND', Buffer.alloc(0)),
    ]),
  );
}

function png(svg, size, target) {
  const source = join(ui, 'scripts/.icon.svg');
  writeFileSync(source, svg);
  execFileSync('rsvg-convert', ['-w', String(size), '-h', String(size), '-f', 'png', '-o', target, source]);
  forceRgba(target);
}
png(white, 44, join(out, 'logo.png'));
png(tile, 128, join(out, '128x128.png'));
png(tile, 32, join(appIcons, '32x32.png'));
png(tile, 128, join(appIcons, '128x128.png'));
png(tile, 256, join(appIcons, '128x128@2x.png'));
execFileSync('rm', ['-f', join(ui, 'scripts/.icon.svg')]);
