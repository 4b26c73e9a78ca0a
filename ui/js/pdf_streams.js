// Bounds what a PDF's streams inflate to before pdf.js opens the file: pdf.js
// keeps a stream's whole output in memory while it parses it, so a small file
// whose content stream inflates to gigabytes would take the reader with it.
import pako from 'pako';
import { LIMITS, REASONS, Refusal } from './document_limits.js';

const ascii = (text) => Uint8Array.from(text, (c) => c.charCodeAt(0));
const STREAM = ascii('stream');
const END_STREAM = ascii('endstream');

function indexOf(bytes, word, from) {
  for (let i = bytes.indexOf(word[0], from); i !== -1; i = bytes.indexOf(word[0], i + 1)) {
    let n = 1;
    while (n < word.length && bytes[i + n] === word[n]) n++;
    if (n === word.length) return i;
  }
  return -1;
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

// Throws a Refusal when the zlib streams of the file together inflate to more
// than the limit. Other filters are left to pdf.js, as is a stream that is
// damaged (counted up to the damage).
export function checkStreamInflation(bytes) {
  let total = 0;
  for (const data of streamData(bytes)) {
    // Most streams of a PDF are zlib streams; the header tells at once.
    if ((data[0] & 0x0f) !== 8 || ((data[0] << 8) | data[1]) % 31 !== 0) continue;
    const inflater = new pako.Inflate({ chunkSize: 1 << 20 });
    // Nothing is kept: each piece is counted and dropped.
    inflater.onData = (piece) => {
      total += piece.length;
      if (total > LIMITS.inflatedBytes) throw new Overflow();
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
