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

// Inflates each part once, counting and dropping the pieces, so neither a
// false size in the archive nor a part that inflates to gigabytes gets to
// mammoth, which holds a part and its parsed form whole.
async function checkInflation(buffer) {
  let zip;
  try {
    zip = await JSZip.loadAsync(buffer);
  } catch {
    throw new Refusal(DAMAGED);
  }
  const used = { inflatedBytes: 0, markupBytes: 0 };
  for (const entry of Object.values(zip.files)) {
    if (entry.dir) continue;
    await new Promise((resolve, reject) => {
      let markup;
      const stream = entry.internalStream('uint8array');
      stream.on('data', (piece) => {
        markup ??= !isPicture(piece);
        used.inflatedBytes += piece.length;
        if (markup) used.markupBytes += piece.length;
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
  await checkInflation(buffer);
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
