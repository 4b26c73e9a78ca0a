// Checks a PDF before pdf.js opens it, against what opening would cost:
// pdf.js keeps a stream's whole output in memory while it parses it (a small
// file whose content stream inflates to gigabytes would take the reader with
// it), and on opening it parses every page object up to the last page, so a
// page count is refused before that, not after.
import pako from 'pako';
import { LIMITS, REASONS, Refusal } from './document_limits.js';

const ascii = (text) => Uint8Array.from(text, (c) => c.charCodeAt(0));
const STREAM = ascii('stream');
const END_STREAM = ascii('endstream');
const COUNT = ascii('/Count');

function indexOf(bytes, word, from) {
  for (let i = bytes.indexOf(word[0], from); i !== -1; i = bytes.indexOf(word[0], i + 1)) {
    let n = 1;
    while (n < word.length && bytes[i + n] === word[n]) n++;
    if (n === word.length) return i;
  }
  return -1;
}

const isSpace = (b) => b === 0x20 || b === 0x0a || b === 0x0d || b === 0x09 || b === 0x0c || b === 0x00;

// The page tree's /Count values, in plain objects and in object streams alike.
// An outline's /Count (entries shown open) is counted too: an outline of more
// than the page limit is no smaller a file to read.
function checkPageCounts(bytes) {
  for (let at = indexOf(bytes, COUNT, 0); at !== -1; at = indexOf(bytes, COUNT, at + COUNT.length)) {
    let i = at + COUNT.length;
    while (i < bytes.length && isSpace(bytes[i])) i++;
    let value = 0;
    for (; i < bytes.length && bytes[i] >= 0x30 && bytes[i] <= 0x39 && value <= LIMITS.pages; i++) {
      value = value * 10 + bytes[i] - 0x30;
    }
    if (value > LIMITS.pages) throw new Refusal(REASONS.pages);
  }
}

// Where each stream's data lies: after the keyword "stream" and its line end,
// up to the next "endstream". A stream's own /Length may be an object
// elsewhere; the keyword is enough to bound what its data can inflate to.
function* streamData(bytes) {
  let at = indexOf(bytes, STREAM, 0);
  while (at !== -1) {
    let start = at + STREAM.length;
    if (bytes[start] === 0x0d) start++;
    if (bytes[start] === 0x0a) start++;
    const end = indexOf(bytes, END_STREAM, start);
    if (end === -1) {
      yield bytes.subarray(start);
      return;
    }
    yield bytes.subarray(start, end);
    at = indexOf(bytes, STREAM, end + END_STREAM.length);
  }
}

class Overflow extends Error {}

// A piece of inflated output is searched with the tail of the one before, so
// that a /Count split between two pieces is still found.
const CARRY = 32;

// Throws a Refusal when the file's page count passes the page limit, or when
// its zlib streams together inflate to more than the inflation limit. Other
// filters and encrypted streams are left to pdf.js, whose decoding the reader
// bounds as it goes (pdf_text.js), as is a stream that is damaged (counted up
// to the damage).
export function precheckPdf(bytes) {
  checkPageCounts(bytes);
  let total = 0;
  for (const data of streamData(bytes)) {
    // Most streams of a PDF are zlib streams; the header tells at once.
    if ((data[0] & 0x0f) !== 8 || ((data[0] << 8) | data[1]) % 31 !== 0) continue;
    const inflater = new pako.Inflate({ chunkSize: 1 << 20 });
    let tail = new Uint8Array(0);
    // Nothing is kept but a short tail: each piece is counted, searched and dropped.
    inflater.onData = (piece) => {
      total += piece.length;
      if (total > LIMITS.inflatedBytes) throw new Overflow();
      const searched = new Uint8Array(tail.length + piece.length);
      searched.set(tail);
      searched.set(piece, tail.length);
      checkPageCounts(searched);
      tail = searched.slice(Math.max(0, searched.length - CARRY));
    };
    inflater.onEnd = () => {};
    try {
      inflater.push(data, true);
    } catch (error) {
      if (error instanceof Overflow) throw new Refusal(REASONS.inflatedBytes);
      throw error;
    }
  }
}
