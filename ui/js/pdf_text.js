// The text of a PDF, read with pdf.js inside the document reader's worker.
import * as pdfjs from 'pdfjs-dist/build/pdf.min.mjs';
import * as pdfjsWorker from 'pdfjs-dist/build/pdf.worker.min.mjs';
import { LIMITS, REASONS, Refusal, TextBudget } from './document_limits.js';
import { precheckPdf } from './pdf_precheck.js';

// pdf.js runs its worker side on this thread, which is already off the page's.
globalThis.pdfjsWorker = pdfjsWorker;
// Where the engine offers DecompressionStream, pdf.js inflates with it into
// memory nothing here can count; without it, pdf.js inflates with its own
// code, whose every buffer the growth hook below sees.
globalThis.DecompressionStream = undefined;

const DAMAGED = 'damaged or not a PDF';

// What pdf.js's stream buffers have grown by while reading this file: every
// stream it decodes, whatever its filters, encrypted or not (the precheck
// sees only plain zlib streams). The bundle calls this hook (ui/bundle.mjs).
// pdf.js may swallow the throw and read on without the stream, so the reader
// also asks whether the limit was passed.
const decoding = { bytes: 0, over: false };
globalThis.pdfDecodeGrowth = (bytes) => {
  decoding.bytes += bytes;
  if (decoding.bytes > LIMITS.inflatedBytes) {
    decoding.over = true;
    throw new Refusal(REASONS.inflatedBytes);
  }
};

// The decoding limit's refusal stands before any other reason.
function checkDecoding() {
  if (decoding.over) throw new Refusal(REASONS.inflatedBytes);
}

// A word broken at a line end: a hyphen after a letter, the next line opening
// with a letter. The soft hyphen and the Unicode hyphen count as well.
const BROKEN_WORD = /(\p{L})[-\u00ad\u2010]\n(?=\p{L})/gu;

export function joinBrokenWords(text) {
  return text.replace(BROKEN_WORD, '$1');
}

// A page's text items, read piece by piece; each piece counts towards the text
// limit as it comes. (pdf.js's getTextContent iterates the stream with
// for await, which WebKitGTK's ReadableStream does not offer.)
async function pageText(page, budget) {
  const reader = page.streamTextContent().getReader();
  const parts = [];
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    const piece = value.items.map((item) => (item.hasEOL ? `${item.str ?? ''}\n` : item.str ?? '')).join('');
    budget.add(piece);
    parts.push(piece);
  }
  return joinBrokenWords(parts.join(''));
}

async function pages(doc, budget) {
  const texts = [];
  for (let n = 1; n <= doc.numPages; n++) {
    try {
      const page = await doc.getPage(n);
      texts.push(await pageText(page, budget));
      page.cleanup();
    } catch (error) {
      checkDecoding();
      throw error instanceof Refusal ? error : new Refusal(DAMAGED);
    }
    checkDecoding();
  }
  return texts.join('\n\n');
}

export async function pdfText(buffer) {
  const bytes = new Uint8Array(buffer);
  precheckPdf(bytes);
  Object.assign(decoding, { bytes: 0, over: false });
  const task = pdfjs.getDocument({
    data: bytes,
    // The policy forbids eval; fonts are parsed for their text, never drawn.
    isEvalSupported: false,
    disableFontFace: true,
    useSystemFonts: false,
    useWasm: false,
    useWorkerFetch: false,
    isOffscreenCanvasSupported: false,
    isImageDecoderSupported: false,
    verbosity: pdfjs.VerbosityLevel.ERRORS,
  });
  try {
    let doc;
    try {
      doc = await task.promise;
    } catch (error) {
      checkDecoding();
      throw new Refusal(error?.name === 'PasswordException' ? 'protected by a password' : DAMAGED);
    }
    checkDecoding();
    if (doc.numPages > LIMITS.pages) throw new Refusal(REASONS.pages);
    return await pages(doc, new TextBudget());
  } finally {
    await task.destroy();
  }
}
