// What reading one document may cost. A file past any limit is not added; the
// reason shown beside its name says which limit it passed.
const MIB = 1024 * 1024;

export const LIMITS = {
  // The same limit as the native file reader's: checked before a byte is read.
  fileBytes: 256 * MIB,
  // What a PDF's streams or a DOCX's parts inflate to, all together.
  inflatedBytes: 256 * MIB,
  // A DOCX's markup (its parts that are not pictures), in bytes, and in the
  // elements and attributes the DOCX reader builds objects for: 200,000
  // elements take the web process to about 700 MB while it reads (a word
  // processor's 10,000 paragraphs or so to about 600 MB), and the millions
  // in 60 MB of markup to gigabytes.
  markupBytes: 64 * MIB,
  markupItems: 200000,
  // The parts of its archive (the ZIP file's entries), counted before it is
  // opened: the archive reader makes a few objects for each.
  parts: 10000,
  textBytes: 64 * MIB,
  // The codes a PDF's font maps expand to, all fonts together: a CMap range,
  // a width range and a font program's cmap each hold an entry per code
  // (a CMap's 2,097,152 take the web process to about 750 MB).
  fontMapCodes: 2 ** 21,
  pages: 10000,
  seconds: 60,
  // What the web process may grow by while a worker reads one file, whatever
  // the file makes it build: with the page's own 250 MB or so, and what it
  // grows by between two checks, it stays under 1 GiB.
  readerBytes: 640 * MIB,
};

const mib = (bytes) => `${bytes / MIB} MiB`;

export const REASONS = {
  fileBytes: `larger than the limit of ${mib(LIMITS.fileBytes)}`,
  inflatedBytes: `inflates to more than ${mib(LIMITS.inflatedBytes)}`,
  markupBytes: `its markup inflates to more than ${mib(LIMITS.markupBytes)}`,
  markupItems: `its markup has more than ${LIMITS.markupItems.toLocaleString('en-US')} elements and attributes`,
  parts: `more than ${LIMITS.parts.toLocaleString('en-US')} parts`,
  textBytes: `more than ${mib(LIMITS.textBytes)} of text`,
  fontMapCodes: `its fonts map more than ${LIMITS.fontMapCodes.toLocaleString('en-US')} codes`,
  pages: `more than ${LIMITS.pages.toLocaleString('en-US')} pages`,
  seconds: `not read within ${LIMITS.seconds} s`,
  readerBytes: `takes more than ${mib(LIMITS.readerBytes)} of memory to read`,
};

// A file that is not added; the message is the reason shown beside its name.
export class Refusal extends Error {}

const utf8 = new TextEncoder();

// Counts text towards the text limit as it is extracted.
export class TextBudget {
  #used = 0;

  add(text) {
    this.#used += utf8.encode(text).length;
    if (this.#used > LIMITS.textBytes) throw new Refusal(REASONS.textBytes);
  }
}
