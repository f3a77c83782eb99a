// The spinner as an animated image. A CSS animation turns the spinner on the compositor,
// but the main thread still styles it again at every frame it draws, and while an answer
// streams in it draws one per delta; an animated image is advanced by the compositor alone.
// The image is drawn from the page's own colours (again when the colour scheme changes)
// and laid on every `.spinner` through the `--spinner-image` property, with the
// `spinner-image` class on the root; until then, or where it cannot be made, the CSS
// animation turns it.

const SIZE = 24; // px: the 12 px spinner at twice the density
const RING = 4; // px: its 2 px border
const FRAMES = 12;
const DELAY = 75; // ms per frame: a turn in 0.9 s, as the CSS animation takes

const CRC = new Uint32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function u32(n) {
  return [(n >>> 24) & 0xff, (n >>> 16) & 0xff, (n >>> 8) & 0xff, n & 0xff];
}

function chunk(type, data) {
  const head = [...type].map((ch) => ch.charCodeAt(0));
  const body = new Uint8Array([...head, ...data]);
  return [...u32(data.length), ...body, ...u32(crc32(body))];
}

// The bytes in a zlib stream of stored (uncompressed) blocks: a frame is a few kilobytes.
function zlibStored(raw) {
  const out = [0x78, 0x01];
  for (let at = 0; at < raw.length || at === 0; at += 0xffff) {
    const part = raw.subarray(at, at + 0xffff);
    const last = at + 0xffff >= raw.length ? 1 : 0;
    out.push(last, part.length & 0xff, part.length >>> 8, ~part.length & 0xff, (~part.length >>> 8) & 0xff, ...part);
  }
  let a = 1;
  let b = 0;
  for (const x of raw) {
    a = (a + x) % 65521;
    b = (b + a) % 65521;
  }
  out.push(...u32(((b << 16) | a) >>> 0));
  return out;
}

// One frame's RGBA rows, each led by its filter byte (none).
function frameRows(ctx, turn, line, accent) {
  const c = SIZE / 2;
  const r = (SIZE - RING) / 2;
  ctx.clearRect(0, 0, SIZE, SIZE);
  ctx.lineWidth = RING;
  ctx.strokeStyle = line;
  ctx.beginPath();
  ctx.arc(c, c, r, 0, 2 * Math.PI);
  ctx.stroke();
  // The top quarter, as the border's top side, turned on.
  const start = -0.75 * Math.PI + turn * 2 * Math.PI;
  ctx.strokeStyle = accent;
  ctx.beginPath();
  ctx.arc(c, c, r, start, start + Math.PI / 2);
  ctx.stroke();
  const pixels = ctx.getImageData(0, 0, SIZE, SIZE).data;
  const rows = new Uint8Array(SIZE * (SIZE * 4 + 1));
  for (let y = 0; y < SIZE; y++) rows.set(pixels.subarray(y * SIZE * 4, (y + 1) * SIZE * 4), y * (SIZE * 4 + 1) + 1);
  return rows;
}

// The animated PNG of one turn in the two colours, or null where no canvas draws.
export function spinnerImage(line, accent) {
  const canvas = document.createElement("canvas");
  canvas.width = canvas.height = SIZE;
  const ctx = canvas.getContext("2d", { willReadFrequently: true });
  if (!ctx) return null;
  const bytes = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
  bytes.push(...chunk("IHDR", [...u32(SIZE), ...u32(SIZE), 8, 6, 0, 0, 0]));
  bytes.push(...chunk("acTL", [...u32(FRAMES), ...u32(0)]));
  let seq = 0;
  for (let i = 0; i < FRAMES; i++) {
    // Each frame replaces the whole image (blend: source).
    bytes.push(...chunk("fcTL", [...u32(seq++), ...u32(SIZE), ...u32(SIZE), ...u32(0), ...u32(0), 0, DELAY, 0x03, 0xe8, 0, 0]));
    const data = zlibStored(frameRows(ctx, i / FRAMES, line, accent));
    bytes.push(...(i === 0 ? chunk("IDAT", data) : chunk("fdAT", [...u32(seq++), ...data])));
  }
  bytes.push(...chunk("IEND", []));
  return new Blob([new Uint8Array(bytes)], { type: "image/png" });
}

let current = "";

function lay() {
  const root = document.documentElement;
  const style = getComputedStyle(root);
  const line = style.getPropertyValue("--line").trim();
  const accent = style.getPropertyValue("--accent").trim();
  let image = null;
  try {
    image = line && accent ? spinnerImage(line, accent) : null;
  } catch {
    image = null;
  }
  if (current) URL.revokeObjectURL(current);
  current = image ? URL.createObjectURL(image) : "";
  if (current) root.style.setProperty("--spinner-image", `url("${current}")`);
  else root.style.removeProperty("--spinner-image");
  root.classList.toggle("spinner-image", Boolean(current));
}

// Lays the image on the page's spinners, and again when the colour scheme changes.
export function startSpinners() {
  lay();
  window.matchMedia?.("(prefers-color-scheme: dark)").addEventListener?.("change", lay);
}
