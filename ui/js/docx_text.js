// The text of a DOCX, read with mammoth inside the document reader's worker.
// Paragraphs end with a blank line as in mammoth's raw text; a table row is
// one line with its cells separated by tabs, so a row stays one passage.
import JSZip from 'jszip';
import mammoth from 'mammoth';
import { LIMITS, REASONS, Refusal, TextBudget } from './document_limits.js';

// An encrypted DOCX is not a ZIP archive and fails the same way.
const DAMAGED = 'damaged, encrypted or not a DOCX document';

// Pictures are not parsed; everything else may be read as markup.
const PICTURE_MARKS = [
  [0x89, 0x50, 0x4e, 0x47], // PNG
  [0xff, 0xd8, 0xff], // JPEG
  [0x47, 0x49, 0x46, 0x38], // GIF
  [0x42, 0x4d], // BMP
  [0x49, 0x49, 0x2a, 0x00], [0x4d, 0x4d, 0x00, 0x2a], // TIFF
  [0x01, 0x00, 0x00, 0x00], // EMF
  [0xd7, 0xcd, 0xc6, 0x9a], // WMF
];
const isPicture = (head) => PICTURE_MARKS.some((mark) => mark.every((b, i) => head[i] === b));

// The parts of the archive, counted before it is opened: JSZip makes an entry
// for each central-directory record, and each record begins with this
// signature (a stray one in compressed data only counts one more).
const CENTRAL_RECORD = [0x50, 0x4b, 0x01, 0x02];

function checkParts(bytes) {
  let parts = 0;
  for (let i = bytes.indexOf(CENTRAL_RECORD[0]); i !== -1; i = bytes.indexOf(CENTRAL_RECORD[0], i + 1)) {
    if (bytes[i + 1] === CENTRAL_RECORD[1] && bytes[i + 2] === CENTRAL_RECORD[2] && bytes[i + 3] === CENTRAL_RECORD[3]
      && ++parts > LIMITS.parts) throw new Refusal(REASONS.parts);
  }
}

// What mammoth builds from markup is objects for each element (a few
// kilobytes in all while it reads) and for each attribute (a fifth of that),
// whatever their bytes. Both are counted: a '<' that opens no end tag (so
// comments and instructions too, which its parser keeps as nodes), and every
// '=' (an attribute's, or now and then a text's). `state.opened` carries a
// '<' that ended the piece before.
const LT = 0x3c;
const SLASH = 0x2f;
const EQUALS = 0x3d;

function countItems(piece, state) {
  let items = 0;
  let { opened } = state;
  for (let i = 0; i < piece.length; i++) {
    const b = piece[i];
    if (opened && b !== SLASH) items++;
    opened = b === LT;
    if (b === EQUALS) items++;
  }
  state.opened = opened;
  return items;
}

// Counts the parts, then inflates each part once, counting its bytes, its
// elements and attributes, and dropping the pieces, so neither a false size
// in the archive nor a part that inflates to gigabytes, nor markup that
// parses to gigabytes, gets to mammoth, which holds a part and its parsed
// form whole.
async function checkArchive(buffer) {
  checkParts(new Uint8Array(buffer));
  let zip;
  try {
    zip = await JSZip.loadAsync(buffer);
  } catch {
    throw new Refusal(DAMAGED);
  }
  const used = { inflatedBytes: 0, markupBytes: 0, markupItems: 0 };
  for (const entry of Object.values(zip.files)) {
    if (entry.dir) continue;
    await new Promise((resolve, reject) => {
      let markup;
      const counting = { opened: false };
      const stream = entry.internalStream('uint8array');
      stream.on('data', (piece) => {
        markup ??= !isPicture(piece);
        used.inflatedBytes += piece.length;
        if (markup) {
          used.markupBytes += piece.length;
          used.markupItems += countItems(piece, counting);
        }
        const passed = Object.keys(used).find((k) => used[k] > LIMITS[k]);
        if (passed) {
          stream.pause();
          reject(new Refusal(REASONS[passed]));
        }
      }).on('error', () => reject(new Refusal(DAMAGED))).on('end', resolve).resume();
    });
  }
}

function textOf(element) {
  switch (element.type) {
    case 'text': return element.value;
    case 'tab': return '\t';
    case 'paragraph': return `${childrenText(element)}\n\n`;
    case 'table': return `${element.children.map(rowLine).join('')}\n`;
    default: return childrenText(element);
  }
}

const childrenText = (element) => (element.children ?? []).map(textOf).join('');

// A cell's own paragraphs, line ends and tabs become single spaces.
const cellText = (cell) => childrenText(cell).replace(/[\t\n]+/g, ' ').trim();

function rowLine(row) {
  if (row.type !== 'tableRow') return textOf(row);
  return `${row.children.map((cell) => (cell.type === 'tableCell' ? cellText(cell) : textOf(cell))).join('\t')}\n`;
}

export async function docxText(buffer) {
  await checkArchive(buffer);
  let text;
  try {
    await mammoth.convertToHtml({ arrayBuffer: buffer }, {
      // The document's own model, read before mammoth writes any HTML, and
      // nothing left for it to write, pictures included: none is read.
      transformDocument: (document) => {
        text = childrenText(document);
        return { ...document, children: [] };
      },
    });
  } catch {
    throw new Refusal(DAMAGED);
  }
  new TextBudget().add(text);
  return text;
}
