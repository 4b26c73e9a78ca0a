// The text of a document chosen for the knowledge base. The native side stores
// what it is sent, so PDF and DOCX files are reduced to their text first; a
// file whose text cannot be had, or that passes a reading limit, is refused
// with the reason. Each file is read by a worker of its own (document_reader.js,
// served beside the page), so that the page answers throughout.
import { LIMITS, REASONS, Refusal } from './document_limits.js';
import { invoke } from './frame.js';

export { Refusal };

// Not a literal, so the bundler leaves the worker's script to be fetched.
const READER = './document_reader.js';

// WebKitGTK starts no worker from a script on the page's own scheme (the load
// fails, module or classic), so the page fetches the reader once and starts
// each worker from a blob of it; a blob worker keeps the page's policy.
let readerUrl = null;
function readerScript() {
  readerUrl ??= fetch(new URL(READER, document.baseURI))
    .then((response) => {
      if (!response.ok) throw new Error(`the document reader could not be loaded (${response.status})`);
      return response.blob();
    })
    .then((script) => URL.createObjectURL(new Blob([script], { type: 'text/javascript' })))
    .catch((error) => {
      readerUrl = null;
      throw error;
    });
  return readerUrl;
}

// What the web process holds (bytes), or null where the native side cannot
// say.
async function residentBytes() {
  try {
    const bytes = await invoke('reader_memory');
    return Number.isFinite(bytes) && bytes > 0 ? bytes : null;
  } catch {
    return null;
  }
}

// How often the page asks while a worker reads.
const MEMORY_CHECK_MS = 200;

async function readInWorker(file) {
  const before = await residentBytes();
  const worker = new Worker(await readerScript(), { type: 'module' });
  return new Promise((resolve, reject) => {
    let done = false;
    let check;
    // Ending the worker frees whatever it holds, on time or not.
    const finish = (settle, value) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      clearTimeout(check);
      worker.terminate();
      settle(value);
    };
    const timer = setTimeout(() => finish(resolve, { refused: REASONS.seconds }), LIMITS.seconds * 1000);
    // Whatever a file makes the reader build, the memory it takes is bounded
    // as well: past the limit the reader is ended.
    const checkMemory = async () => {
      const now = await residentBytes();
      if (done) return;
      if (now !== null && now - before > LIMITS.readerBytes) finish(resolve, { refused: REASONS.readerBytes });
      else check = setTimeout(checkMemory, MEMORY_CHECK_MS);
    };
    if (before !== null) check = setTimeout(checkMemory, MEMORY_CHECK_MS);
    worker.onmessage = ({ data }) => {
      if (data?.reader) finish(resolve, data.reader);
    };
    worker.onerror = (event) => {
      event.preventDefault();
      finish(reject, new Error(event.message || 'the document reader failed'));
    };
    worker.postMessage({ file });
  });
}

// Resolves with the text to store; rejects with a Refusal for a file that is
// not to be added, or with the reader's error when the file cannot be read.
export async function documentText(file) {
  if (file.size > LIMITS.fileBytes) throw new Refusal(REASONS.fileBytes);
  const answer = await readInWorker(file);
  if ('refused' in answer) throw new Refusal(answer.refused);
  if ('error' in answer) throw new Error(answer.error);
  return answer.text;
}
