// The document reader: a worker of its own, started by the page for each file,
// so that reading never holds up the page's thread. The page ends it when the
// time limit passes. Answers { reader: { text } | { refused: reason } | { error } }.
//
// Loaded in a worker, pdf.js's worker side also installs itself on this
// worker's messages (and says "ready" to the page); it answers only messages
// addressed to it, and the page reads only the `reader` answer.
import { Refusal } from './document_limits.js';
import { plainText } from './plain_text.js';
import { docxText } from './docx_text.js';
import { pdfText } from './pdf_text.js';

const EXTRACTORS = { pdf: pdfText, docx: docxText };

function extension(name) {
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
}

async function read(file) {
  const extract = EXTRACTORS[extension(file.name)];
  if (!extract) return plainText(file);
  const text = await extract(await file.arrayBuffer());
  if (!/\S/u.test(text)) throw new Refusal('no text found');
  return text;
}

self.onmessage = async ({ data: { file } }) => {
  try {
    self.postMessage({ reader: { text: await read(file) } });
  } catch (error) {
    const answer = error instanceof Refusal ? { refused: error.message } : { error: String(error?.message ?? error) };
    self.postMessage({ reader: answer });
  }
};
