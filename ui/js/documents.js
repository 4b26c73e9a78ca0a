// The text of a document chosen for the knowledge base. The native side stores
// what it is sent, so PDF and DOCX files are reduced to their text here; a file
// whose text cannot be had is refused with the reason.

// The same limit as the native file reader's: checked before a byte is read.
export const MAX_FILE_BYTES = 256 * 1024 * 1024;

// A file that is not added; the message is the reason shown beside its name.
export class Refusal extends Error {}

// Reads a file whole as text: UTF-8 unless a byte-order mark names another
// Unicode encoding; invalid sequences become replacement characters.
function readAsText(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result);
    reader.onerror = () => reject(reader.error);
    reader.readAsText(file);
  });
}

function extension(name) {
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
}

const hasText = (text) => /\S/u.test(text);

// Not a literal, so the bundler leaves the module to be fetched when needed.
const READERS = './readers.js';
const readers = () => import(READERS);

async function pdfText(buffer) {
  const { pdfjs, pdfjsWorker } = await readers();
  // pdf.js's worker code runs on this thread: the policy loads no worker script.
  globalThis.pdfjsWorker ??= pdfjsWorker;
  const task = pdfjs.getDocument({
    data: new Uint8Array(buffer),
    // The policy forbids eval; fonts are parsed for their text, never drawn.
    isEvalSupported: false,
    disableFontFace: true,
    useSystemFonts: false,
    useWasm: false,
    isOffscreenCanvasSupported: false,
    isImageDecoderSupported: false,
    verbosity: pdfjs.VerbosityLevel.ERRORS,
  });
  try {
    let doc;
    try {
      doc = await task.promise;
    } catch (error) {
      throw new Refusal(error?.name === 'PasswordException' ? 'protected by a password' : 'damaged or not a PDF');
    }
    const pages = [];
    try {
      for (let n = 1; n <= doc.numPages; n++) {
        const page = await doc.getPage(n);
        const { items } = await page.getTextContent();
        pages.push(items.map((item) => (item.hasEOL ? `${item.str ?? ''}\n` : item.str ?? '')).join(''));
      }
    } catch {
      throw new Refusal('damaged or not a PDF');
    }
    return pages.join('\n\n');
  } finally {
    await task.destroy();
  }
}

async function docxText(buffer) {
  const { mammoth } = await readers();
  try {
    return (await mammoth.extractRawText({ arrayBuffer: buffer })).value;
  } catch {
    // An encrypted DOCX is not a ZIP archive and fails the same way.
    throw new Refusal('damaged, encrypted or not a DOCX document');
  }
}

const EXTRACTORS = { pdf: pdfText, docx: docxText };

// Resolves with the text to store; rejects with a Refusal for a file that is
// not to be added, or with the reader's error when the file cannot be read.
export async function documentText(file) {
  if (file.size > MAX_FILE_BYTES) throw new Refusal('larger than the limit of 256 MiB');
  const extract = EXTRACTORS[extension(file.name)];
  if (!extract) return readAsText(file);
  const text = await extract(await file.arrayBuffer());
  if (!hasText(text)) throw new Refusal('no text found');
  return text;
}
