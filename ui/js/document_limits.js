// What reading one document may cost. A file past any limit is not added; the
// reason shown beside its name says which limit it passed.
const MIB = 1024 * 1024;

export const LIMITS = {
  // The same limit as the native file reader's: checked before a byte is read.
  fileBytes: 256 * MIB,
  // What a PDF's streams or a DOCX's parts inflate to, all together.
  inflatedBytes: 256 * MIB,
  // A DOCX's markup (its parts that are not pictures): the DOCX reader holds
  // about 16 bytes per byte of markup while it parses.
  markupBytes: 64 * MIB,
  textBytes: 64 * MIB,
  pages: 10000,
  seconds: 60,
};

const mib = (bytes) => `${bytes / MIB} MiB`;

export const REASONS = {
  fileBytes: `larger than the limit of ${mib(LIMITS.fileBytes)}`,
  inflatedBytes: `inflates to more than ${mib(LIMITS.inflatedBytes)}`,
  markupBytes: `its markup inflates to more than ${mib(LIMITS.markupBytes)}`,
  textBytes: `more than ${mib(LIMITS.textBytes)} of text`,
  pages: `more than ${LIMITS.pages.toLocaleString('en-US')} pages`,
  seconds: `not read within ${LIMITS.seconds} s`,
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
