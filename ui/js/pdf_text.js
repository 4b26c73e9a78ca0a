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

// What pdf.js has grown while reading this file, through the hooks the
// bundle adds (ui/bundle.mjs): its stream buffers, whatever the filters,
// encrypted or not (the precheck sees only plain zlib streams), and the
// codes its fonts' maps expand to, counted before each range is expanded.
// pdf.js may swallow the throw and read on without the stream or the map,
// so the reader also asks which limit was passed; the first one passed is
// the reason.
const growth = { used: { inflatedBytes: 0, fontMapCodes: 0 }, passed: null };
const grows = (limit) => (amount) => {
  growth.used[limit] += amount;
  if (growth.used[limit] > LIMITS[limit]) {
    growth.passed ??= limit;
    throw new Refusal(REASONS[growth.passed]);
  }
};
globalThis.pdfDecodeGrowth = grows('inflatedBytes');
globalThis.pdfMapGrowth = grows('fontMapCodes');

// A passed growth limit's refusal stands before any other reason.
function checkGrowth() {
  if (growth.passed) throw new Refusal(REASONS[growth.passed]);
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
      checkGrowth();
      throw error instanceof Refusal ? error : new Refusal(DAMAGED);
    }
    checkGrowth();
  }
  return texts.join('\n\n');
}

export async function pdfText(buffer) {
  const bytes = new Uint8Array(buffer);
  precheckPdf(bytes);
  Object.assign(growth, { used: { inflatedBytes: 0, fontMapCodes: 0 }, passed: null });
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
      checkGrowth();
      throw new Refusal(error?.name === 'PasswordException' ? 'protected by a password' : DAMAGED);
    }
    checkGrowth();
    if (doc.numPages > LIMITS.pages) throw new Refusal(REASONS.pages);
    return await pages(doc, new TextBudget());
  } finally {
    await task.destroy();
  }
}
