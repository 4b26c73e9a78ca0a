// Small documents made for the knowledge-base tests: PDFs (plain, encrypted
// with a user password, image-only) and a DOCX, a few hundred bytes each;
// and hostile ones, small on disk and huge once read.
import { createHash } from 'node:crypto';
import { createRequire } from 'node:module';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';

const here = dirname(fileURLToPath(import.meta.url));
// The same JSZip that the page's DOCX reader unpacks with.
const JSZip = createRequire(resolve(here, '../../third_party/node_modules/'))('jszip');

const md5 = (...parts) => createHash('md5').update(Buffer.concat(parts)).digest();

function rc4(key, data) {
  const s = [...Array(256).keys()];
  for (let i = 0, j = 0; i < 256; i++) {
    j = (j + s[i] + key[i % key.length]) & 255;
    [s[i], s[j]] = [s[j], s[i]];
  }
  const out = Buffer.alloc(data.length);
  for (let n = 0, i = 0, j = 0; n < data.length; n++) {
    i = (i + 1) & 255;
    j = (j + s[i]) & 255;
    [s[i], s[j]] = [s[j], s[i]];
    out[n] = data[n] ^ s[(s[i] + s[j]) & 255];
  }
  return out;
}

const PAD = Buffer.from('28bf4e5e4e758a4164004e56fffa01082e2e00b6d0683e802f0ca9fe6453697a', 'hex');
const padded = (password) => Buffer.concat([Buffer.from(password, 'latin1'), PAD]).subarray(0, 32);

// The standard security handler, revision 2 (RC4, 40-bit key).
function security(userPassword, ownerPassword, id) {
  const o = rc4(md5(padded(ownerPassword)).subarray(0, 5), padded(userPassword));
  const p = Buffer.alloc(4);
  p.writeInt32LE(-4);
  const key = md5(padded(userPassword), o, p, id).subarray(0, 5);
  const u = rc4(key, PAD);
  const objectKey = (num) => md5(key, Buffer.from([num & 255, (num >> 8) & 255, num >> 16, 0, 0])).subarray(0, 10);
  const dictionary = Buffer.from(`<< /Filter /Standard /V 1 /R 2 /O <${o.toString('hex')}> /U <${u.toString('hex')}> /P -4 >>`);
  return { dictionary, encrypt: (num, data) => rc4(objectKey(num), data) };
}

// A PDF with one page per entry of `pages` (each a list of lines drawn as
// text, or null for a page that only draws a rectangle). Options: userPassword
// (encrypts the content streams, so the text is readable only with it).
export function makePdf(pages, { userPassword } = {}) {
  const id = md5(Buffer.from(JSON.stringify(pages)));
  const sec = userPassword === undefined ? null : security(userPassword, 'owner', id);
  const objects = [];
  const add = (body) => { objects.push(body); return objects.length; };
  const catalog = add(null);
  const pagesObj = add(null);
  const font = add(Buffer.from('<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>'));
  const kids = [];
  for (const lines of pages) {
    const ops = lines === null
      ? '0.2 0.4 0.8 rg 72 500 200 150 re f'
      : `BT /F1 12 Tf 72 720 Td 14 TL ${lines.map((l) => `(${l.replace(/[()\\]/g, '\\$&')}) '`).join(' ')} ET`;
    const num = objects.length + 1;
    const data = sec ? sec.encrypt(num, Buffer.from(ops, 'latin1')) : Buffer.from(ops, 'latin1');
    const content = add(Buffer.concat([Buffer.from(`<< /Length ${data.length} >>\nstream\n`), data, Buffer.from('\nendstream')]));
    kids.push(add(Buffer.from(`<< /Type /Page /Parent ${pagesObj} 0 R /MediaBox [0 0 612 792] `
      + `/Resources << /Font << /F1 ${font} 0 R >> >> /Contents ${content} 0 R >>`)));
  }
  objects[catalog - 1] = Buffer.from(`<< /Type /Catalog /Pages ${pagesObj} 0 R >>`);
  objects[pagesObj - 1] = Buffer.from(`<< /Type /Pages /Kids [${kids.map((k) => `${k} 0 R`).join(' ')}] /Count ${kids.length} >>`);
  const encrypt = sec && add(sec.dictionary);
  return assemblePdf(objects, catalog, `${encrypt ? ` /Encrypt ${encrypt} 0 R` : ''}${idEntry(id)}`);
}

const idEntry = (id) => ` /ID [<${id.toString('hex')}> <${id.toString('hex')}>]`;

const esc = (t) => t.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

// A DOCX whose body holds one paragraph per text entry and one table per
// { table: [[cell, ...], ...] } entry (a cell's lines are paragraphs of its own).
const para = (text) => `<w:p><w:r><w:t xml:space="preserve">${esc(text)}</w:t></w:r></w:p>`;
const block = (entry) => (typeof entry === 'string' ? para(entry)
  : `<w:tbl>${entry.table.map((row) => `<w:tr>${row.map((cell) => `<w:tc>${cell.split('\n').map(para).join('')}</w:tc>`).join('')}</w:tr>`).join('')}</w:tbl>`);

// The parts every DOCX made here holds, and the head and tail of its body.
const DOCX_TYPES = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
  + '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
  + '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
  + '<Default Extension="xml" ContentType="application/xml"/>'
  + '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>'
  + '</Types>';
const DOCX_RELS = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
  + '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
  + '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>'
  + '</Relationships>';
const DOCX_HEAD = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
  + '<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>';
const DOCX_TAIL = '</w:body></w:document>';

export async function makeDocx(paragraphs) {
  const zip = new JSZip();
  zip.file('[Content_Types].xml', DOCX_TYPES);
  zip.file('_rels/.rels', DOCX_RELS);
  zip.file('word/document.xml', DOCX_HEAD + paragraphs.map(block).join('') + DOCX_TAIL);
  return zip.generateAsync({ type: 'nodebuffer', compression: 'DEFLATE' });
}

// --- Hostile documents: small on disk, huge once read. ---

const MIB = 1024 * 1024;

// A raw deflate stream of `repeat` copies of `piece` between `head` and
// `tail`. Each part is compressed on its own and ends byte-aligned (sync
// flush, no final block), so the compressed piece is written once and
// repeated: a gigabyte costs about a megabyte and a few milliseconds.
function repeatedDeflate(head, piece, repeat, tail) {
  const part = (bytes) => zlib.deflateRawSync(bytes, { level: 9, finishFlush: zlib.constants.Z_SYNC_FLUSH });
  const [h, p] = [part(head), part(piece)];
  const t = zlib.deflateRawSync(tail, { level: 9 });
  return Buffer.concat([h, ...Array(repeat).fill(p), t]);
}

// A one-page PDF whose content stream is `piece` drawn `repeat` times
// (zlib, Flate-decoded by any reader). Options hide the zlib stream from a
// look at the file's bytes: `hex` puts an ASCIIHex filter before it,
// `userPassword` encrypts it (an empty one opens without asking).
export function makeInflatingPdf(piece, repeat, { hex = false, userPassword } = {}) {
  const raw = repeatedDeflate(Buffer.alloc(0), piece, repeat, Buffer.alloc(0));
  const check = Buffer.alloc(4);
  check.writeUInt32BE(adler32Repeated(piece, repeat));
  const data = Buffer.concat([Buffer.from([0x78, 0xda]), raw, check]);
  if (hex) return makePdfWithContent(Buffer.from(`${data.toString('hex')}>`), '/Filter [/ASCIIHexDecode /FlateDecode]');
  return makePdfWithContent(data, '/Filter /FlateDecode', { userPassword });
}

// The same content, Brotli-compressed (a filter PDF 2.0 added).
export async function makeBrotliPdf(piece, repeat) {
  const { BROTLI_PARAM_QUALITY, BROTLI_PARAM_LGWIN } = zlib.constants;
  const compress = zlib.createBrotliCompress({ params: { [BROTLI_PARAM_QUALITY]: 1, [BROTLI_PARAM_LGWIN]: 24 } });
  const parts = [];
  compress.on('data', (part) => parts.push(part));
  const done = new Promise((resolve, reject) => compress.on('end', resolve).on('error', reject));
  for (let n = 0; n < repeat; n++) compress.write(piece);
  compress.end();
  await done;
  return makePdfWithContent(Buffer.concat(parts), '/Filter /BrotliDecode');
}

// Adler-32 of `piece` repeated: the sums after one piece, carried `repeat`
// times with the piece's length and byte sum, modulo 65521.
function adler32Repeated(piece, repeat) {
  const M = 65521n;
  const len = BigInt(piece.length);
  let sum = 0n;
  let weighted = 0n; // sum of (len - i) * byte_i
  piece.forEach((byte, i) => {
    sum += BigInt(byte);
    weighted += (len - BigInt(i)) * BigInt(byte);
  });
  let a = 1n;
  let b = 0n;
  for (let n = 0; n < repeat; n++) {
    b = (b + len * a + weighted) % M;
    a = (a + sum) % M;
  }
  return Number(b * 65536n + a) >>> 0;
}

function makePdfWithContent(plain, filter, { userPassword } = {}) {
  const id = md5(plain.subarray(0, 64));
  const sec = userPassword === undefined ? null : security(userPassword, 'owner', id);
  const data = sec ? sec.encrypt(4, plain) : plain;
  const objects = [
    Buffer.from('<< /Type /Catalog /Pages 2 0 R >>'),
    Buffer.from('<< /Type /Pages /Kids [3 0 R] /Count 1 >>'),
    Buffer.from('<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] '
      + '/Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>'),
    Buffer.concat([Buffer.from(`<< /Length ${data.length} ${filter} >>\nstream\n`), data, Buffer.from('\nendstream')]),
    Buffer.from('<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>'),
  ];
  if (!sec) return assemblePdf(objects, 1);
  objects.push(sec.dictionary);
  return assemblePdf(objects, 1, ` /Encrypt ${objects.length} 0 R${idEntry(id)}`);
}

// The file around numbered objects: header, objects, cross-reference table,
// trailer (with `trailerExtra` entries such as /Encrypt and /ID).
function assemblePdf(objects, root, trailerExtra = '') {
  const parts = [Buffer.from('%PDF-1.4\n%\xe2\xe3\xcf\xd3\n', 'latin1')];
  const offsets = [];
  let size = parts[0].length;
  objects.forEach((body, i) => {
    const obj = Buffer.concat([Buffer.from(`${i + 1} 0 obj\n`), body, Buffer.from('\nendobj\n')]);
    offsets.push(size);
    parts.push(obj);
    size += obj.length;
  });
  parts.push(Buffer.from(`xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`));
  parts.push(Buffer.from(offsets.map((o) => `${String(o).padStart(10, '0')} 00000 n \n`).join('')));
  parts.push(Buffer.from(`trailer\n<< /Size ${objects.length + 1} /Root ${root} 0 R${trailerExtra} >>`
    + `\nstartxref\n${size}\n%%EOF\n`));
  return Buffer.concat(parts);
}

// A PDF of `count` pages that all draw one shared content stream.
export function makeManyPagePdf(count) {
  const content = Buffer.from('BT /F1 12 Tf 72 720 Td (A page of many) Tj ET');
  const objects = [
    Buffer.from('<< /Type /Catalog /Pages 2 0 R >>'),
    null,
    Buffer.concat([Buffer.from(`<< /Length ${content.length} >>\nstream\n`), content, Buffer.from('\nendstream')]),
    Buffer.from('<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>'),
  ];
  const first = objects.length + 1;
  const page = Buffer.from('<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> /Contents 3 0 R >>');
  for (let n = 0; n < count; n++) objects.push(page);
  const kids = Array.from({ length: count }, (_, n) => `${first + n} 0 R`).join(' ');
  objects[1] = Buffer.from(`<< /Type /Pages /Kids [${kids}] /Count ${count} >>`);
  return assemblePdf(objects, 1);
}

// A ZIP archive written by hand, each entry { name, head, piece, repeat, tail }
// deflated as above, with its true sizes and CRC-32, or { name } for an empty
// stored entry.
function makeZip(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const e of entries) {
    const deflated = e.piece !== undefined;
    const data = deflated ? repeatedDeflate(e.head, e.piece, e.repeat, e.tail) : Buffer.alloc(0);
    let crc = 0;
    let size = 0;
    if (deflated) {
      crc = zlib.crc32(e.head);
      for (let n = 0; n < e.repeat; n++) crc = zlib.crc32(e.piece, crc);
      crc = zlib.crc32(e.tail, crc);
      size = e.head.length + e.piece.length * e.repeat + e.tail.length;
    }
    const method = deflated ? 8 : 0;
    const name = Buffer.from(e.name);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(method, 8);
    local.writeUInt32LE(crc >>> 0, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(size, 22);
    local.writeUInt16LE(name.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(method, 10);
    central.writeUInt32LE(crc >>> 0, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(size, 24);
    central.writeUInt16LE(name.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, name, data);
    centrals.push(central, name);
    offset += local.length + name.length + data.length;
  }
  const dir = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  // Past 65,535 entries the count wraps, as writers without ZIP64 leave it.
  end.writeUInt16LE(entries.length & 0xffff, 8);
  end.writeUInt16LE(entries.length & 0xffff, 10);
  end.writeUInt32LE(dir.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, dir, end]);
}

const smallPart = (name, text) => ({ name, head: Buffer.from(text), piece: Buffer.alloc(0), repeat: 0, tail: Buffer.alloc(0) });

// A DOCX whose word/document.xml is a paragraph repeated to about `bytes`,
// its sentence said `times` times over.
export function makeInflatingDocx(bytes, times = 1) {
  const paragraph = `<w:p><w:r><w:t>${'The quarterly figures were reviewed again. '.repeat(times)}</w:t></w:r></w:p>`;
  const piece = Buffer.from(paragraph.repeat(Math.floor(MIB / paragraph.length)));
  return makeZip([
    smallPart('[Content_Types].xml', DOCX_TYPES),
    smallPart('_rels/.rels', DOCX_RELS),
    {
      name: 'word/document.xml',
      head: Buffer.from(DOCX_HEAD),
      piece,
      repeat: Math.ceil(bytes / piece.length),
      tail: Buffer.from(DOCX_TAIL),
    },
  ]);
}

// A DOCX of one paragraph whose archive also holds `count` empty parts.
export function makeManyPartDocx(count) {
  const parts = Array.from({ length: count }, (_, n) => ({ name: `x/${n.toString(36)}` }));
  return makeZip([
    smallPart('[Content_Types].xml', DOCX_TYPES),
    smallPart('_rels/.rels', DOCX_RELS),
    smallPart('word/document.xml', DOCX_HEAD + para('Many parts') + DOCX_TAIL),
    ...parts,
  ]);
}

// The elements and attributes of markup, as the DOCX reader counts them.
const markupItems = (text) => (text.match(/<(?!\/)|=/g) ?? []).length;

// A DOCX whose parts hold exactly `items` elements and attributes, in
// paragraphs of text and, to make up the count, empty ones.
export async function makeTaggedDocx(items) {
  const text = para('Tagged');
  const fixed = markupItems(DOCX_TYPES + DOCX_RELS + DOCX_HEAD + DOCX_TAIL);
  const paragraphs = Math.floor((items - fixed) / markupItems(text));
  const empty = items - fixed - paragraphs * markupItems(text);
  const zip = new JSZip();
  zip.file('[Content_Types].xml', DOCX_TYPES);
  zip.file('_rels/.rels', DOCX_RELS);
  zip.file('word/document.xml', DOCX_HEAD + text.repeat(paragraphs) + '<w:p/>'.repeat(empty) + DOCX_TAIL);
  return zip.generateAsync({ type: 'nodebuffer', compression: 'DEFLATE' });
}

// A one-page PDF that draws `code` in the font `font` (a font dictionary
// naming objects 6 on, which `more` holds in order).
function makeFontPdf(font, code, more) {
  const content = Buffer.from(`BT /F1 12 Tf 72 720 Td ${code} Tj ET`);
  return assemblePdf([
    Buffer.from('<< /Type /Catalog /Pages 2 0 R >>'),
    Buffer.from('<< /Type /Pages /Kids [3 0 R] /Count 1 >>'),
    Buffer.from('<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>'),
    Buffer.concat([Buffer.from(`<< /Length ${content.length} >>\nstream\n`), content, Buffer.from('\nendstream')]),
    Buffer.from(font),
    ...more.map((m) => (Buffer.isBuffer(m) ? m : Buffer.from(m))),
  ], 1);
}

// A TrueType font program of one empty glyph whose cmap table (format 12)
// maps `codes` codes in one group.
function trueTypeFont(codes) {
  const u16 = (...v) => { const b = Buffer.alloc(2 * v.length); v.forEach((x, i) => b.writeUInt16BE(x, 2 * i)); return b; };
  const u32 = (...v) => { const b = Buffer.alloc(4 * v.length); v.forEach((x, i) => b.writeUInt32BE(x, 4 * i)); return b; };
  const head = Buffer.alloc(54);
  head.writeUInt32BE(0x00010000, 0);
  head.writeUInt32BE(0x5f0f3cf5, 12);
  head.writeUInt16BE(1000, 18);
  const hhea = Buffer.alloc(36);
  hhea.writeUInt32BE(0x00010000, 0);
  hhea.writeUInt16BE(1, 34);
  const cmap = Buffer.concat([u16(0, 1, 0, 3), u32(12), u16(12, 0), u32(28, 0, 1, 0, codes - 1, 0)]);
  const tables = {
    cmap,
    glyf: Buffer.alloc(4),
    head,
    hhea,
    hmtx: u16(500, 0),
    loca: Buffer.alloc(4),
    maxp: Buffer.concat([u32(0x00005000), u16(1)]),
    post: Buffer.concat([u32(0x00030000), Buffer.alloc(28)]),
  };
  const tags = Object.keys(tables).sort();
  let offset = 12 + 16 * tags.length;
  const records = tags.map((tag) => {
    const record = Buffer.concat([Buffer.from(tag), u32(0, offset, tables[tag].length)]);
    offset += tables[tag].length;
    return record;
  });
  return Buffer.concat([u32(0x00010000), u16(tags.length, 0, 0, 0), ...records, ...tags.map((t) => tables[t])]);
}

const streamObject = (text) => `<< /Length ${text.length} >>\nstream\n${text}\nendstream`;

// A CMap of four-byte codes holding `ranges` as one block of `kind`
// ("bfrange" or "cidrange").
const cmap = (kind, ranges) => streamObject('/CIDInit /ProcSet findresource begin 12 dict begin begincmap '
  + '/CMapName /Ranges def 1 begincodespacerange <00000000> <FFFFFFFF> endcodespacerange '
  + `${ranges.length} begin${kind}\n${ranges.join('\n')}\nend${kind} `
  + 'endcmap CMapName currentdict /CMap defineresource pop end end');

// `codes` codes (2^24 at most) from n * 2^24 on, mapped from `to` on.
const hex8 = (n) => n.toString(16).padStart(8, '0');
const codeRange = (n, to, codes = 2 ** 24) => `<${hex8(n * 2 ** 24)}> <${hex8(n * 2 ** 24 + codes - 1)}> ${to}`;

const CID_FONT = '<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Ranges /CIDSystemInfo << /Registry (Adobe) '
  + '/Ordering (Identity) /Supplement 0 >> /FontDescriptor 7 0 R%W% >>';
const DESCRIPTOR = '<< /Type /FontDescriptor /FontName /Ranges /Flags 4 /FontBBox [0 -200 1000 800] '
  + '/ItalicAngle 0 /Ascent 800 /Descent -200 /CapHeight 700 /StemV 80 >>';

// PDFs of a few hundred bytes whose font maps, expanded, take gigabytes: a
// ToUnicode CMap of `ranges` bfranges of `codes` codes each (2^24 unless
// given); a composite font whose encoding CMap is one cidrange of 2^24
// codes; one whose /W array gives one width to 2^31 codes; a TrueType font
// whose cmap table maps `codes` codes in one group.
export const makeToUnicodeRangesPdf = (ranges, codes) => makeFontPdf(
  '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode 6 0 R >>', '(A)',
  [cmap('bfrange', Array.from({ length: ranges }, (_, n) => codeRange(n, '<0041>', codes)))],
);
export const makeCidRangePdf = () => makeFontPdf(
  '<< /Type /Font /Subtype /Type0 /BaseFont /Ranges /Encoding 6 0 R /DescendantFonts [8 0 R] >>', '<00000041>',
  [cmap('cidrange', [codeRange(0, '0')]), DESCRIPTOR, CID_FONT.replace('%W%', '')],
);
export function makeTrueTypeCmapPdf(codes) {
  const font = trueTypeFont(codes);
  return makeFontPdf(
    '<< /Type /Font /Subtype /TrueType /BaseFont /Ranges /FirstChar 65 /LastChar 65 /Widths [500] /FontDescriptor 6 0 R >>', '(A)',
    [DESCRIPTOR.replace(' >>', ' /FontFile2 7 0 R >>'),
      Buffer.concat([Buffer.from(`<< /Length ${font.length} >>\nstream\n`), font, Buffer.from('\nendstream')])],
  );
}
export const makeWidthRangePdf = () => makeFontPdf(
  '<< /Type /Font /Subtype /Type0 /BaseFont /Ranges /Encoding /Identity-H /DescendantFonts [8 0 R] >>', '<0041>',
  [streamObject(''), DESCRIPTOR, CID_FONT.replace('%W%', ' /W [0 2147483647 500]')],
);

// Mostly blanks between drawing operators: about 1 MB of file per gigabyte.
const DRAWN = Buffer.from(`BT /F1 12 Tf 72 720 Td (Hello again) Tj ET${' '.repeat(4000)}\n`.repeat(256));
const GIGABYTE_DRAWN = Math.ceil(1e9 / DRAWN.length);

// Hostile files, each with the reason it is refused for.
export const HOSTILE = [
  { name: 'pages-100000.pdf', make: () => makeManyPagePdf(100000), reason: 'more than 10,000 pages' },
  { name: 'stream-1GB.pdf', make: () => makeInflatingPdf(DRAWN, GIGABYTE_DRAWN), reason: 'inflates to more than 256 MiB' },
  // Paragraphs of 10,000 words: few elements, many bytes.
  { name: 'document-300MB.docx', make: () => makeInflatingDocx(300e6, 1500), reason: 'its markup inflates to more than 64 MiB' },
  { name: 'document-1.9GB.docx', make: () => makeInflatingDocx(1.9e9, 1500), reason: 'its markup inflates to more than 64 MiB' },
  // Under the markup limit, but two and a quarter million elements to build.
  { name: 'document-60MB.docx', make: () => makeInflatingDocx(60e6), reason: 'its markup has more than 200,000 elements and attributes' },
  { name: 'parts-400000.docx', make: () => makeManyPartDocx(400000), reason: 'more than 10,000 parts' },
  ...[
    { name: 'tounicode-4-ranges.pdf', make: () => makeToUnicodeRangesPdf(4) },
    { name: 'cid-range.pdf', make: makeCidRangePdf },
    { name: 'width-range.pdf', make: makeWidthRangePdf },
    { name: 'truetype-cmap.pdf', make: () => makeTrueTypeCmapPdf(2 ** 24) },
  ].map((c) => ({ ...c, reason: 'its fonts map more than 2,097,152 codes' })),
  // Plain text is as large on disk as it is read.
  { name: 'text-200MB.txt', make: () => Buffer.alloc(200e6, 'The quarterly figures were reviewed again.\n'), reason: 'more than 64 MiB of text' },
];

// Content streams of a gigabyte that a look for zlib headers does not see.
export const HIDDEN_INFLATING = [
  { name: 'stream-1GB-hex.pdf', make: () => makeInflatingPdf(DRAWN, GIGABYTE_DRAWN, { hex: true }) },
  { name: 'stream-1GB-encrypted.pdf', make: () => makeInflatingPdf(DRAWN, GIGABYTE_DRAWN, { userPassword: '' }) },
  { name: 'stream-1GB-brotli.pdf', make: () => makeBrotliPdf(DRAWN, GIGABYTE_DRAWN) },
].map((c) => ({ ...c, reason: 'inflates to more than 256 MiB' }));
