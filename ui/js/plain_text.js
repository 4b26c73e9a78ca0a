// The text of a plain text file: the Unicode encoding its byte-order mark
// names (bad sequences become replacement characters), else UTF-16 when NULs
// fill every other byte (a file saved without a mark), else UTF-8 when every
// sequence is valid, else Windows-1252, whose letters cover Latin-1 files.
// A file whose text is not had this way is refused with the reason.
import { LIMITS, REASONS, Refusal, TextBudget } from './document_limits.js';

const BOMS = [
  { bytes: [0xef, 0xbb, 0xbf], encoding: 'utf-8' },
  { bytes: [0xff, 0xfe], encoding: 'utf-16le' },
  { bytes: [0xfe, 0xff], encoding: 'utf-16be' },
];

// How much of the file's start is looked at to tell its encoding.
const SAMPLE_BYTES = 64 * 1024;

export const FULL_OF_NULS = 'full of NUL bytes, not text';

// A UTF-16 text has a NUL in the high byte of every Latin letter, and of
// the spaces, digits and punctuation between letters of other scripts; in
// the low byte hardly ever. A UTF-8 or Windows-1252 text has no NUL but a
// stray one, which never makes four in one parity alone.
function utf16ByNuls(sample) {
  const units = Math.floor(sample.length / 2);
  const nuls = [0, 0];
  for (let i = 0; i < units * 2; i++) if (sample[i] === 0) nuls[i & 1] += 1;
  for (const [high, encoding] of [[1, 'utf-16le'], [0, 'utf-16be']]) {
    const [inHigh, inLow] = [nuls[high], nuls[1 - high]];
    if (inHigh >= 4 && inHigh * 16 >= units && inLow * 16 <= inHigh) return encoding;
  }
  return null;
}

// The encoding of a file that starts with `sample`, and how many bytes of
// the file its byte-order mark takes (dropped by the decoder).
function plainEncoding(sample) {
  const bom = BOMS.find((b) => b.bytes.every((v, i) => sample[i] === v));
  if (bom) return { encoding: bom.encoding, mark: bom.bytes.length };
  return { encoding: utf16ByNuls(sample) ?? 'utf-8-or-windows-1252', mark: 0 };
}

function decode(bytes, encoding) {
  if (encoding !== 'utf-8-or-windows-1252') return new TextDecoder(encoding).decode(bytes);
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    return new TextDecoder('windows-1252').decode(bytes);
  }
}

// A text in which one character in four or more is a NUL was not decoded: a
// UTF-32 file, a binary one, or zeros.
function fullOfNuls(text) {
  let nuls = 0;
  for (let at = text.indexOf('\0'); at >= 0; at = text.indexOf('\0', at + 1)) {
    nuls += 1;
    if (nuls * 4 >= text.length) return true;
  }
  return false;
}

// The text of a whole file's bytes.
export function decodePlainText(bytes) {
  const text = decode(bytes, plainEncoding(bytes.subarray(0, SAMPLE_BYTES)).encoding);
  if (text.length > 0 && fullOfNuls(text)) throw new Refusal(FULL_OF_NULS);
  return text;
}

// The text of a file (a Blob), within the text limit. Every byte gives at
// least one byte of UTF-8 text, every two of UTF-16: a file whose size alone
// passes the limit is refused from its first bytes, without reading the rest.
export async function plainText(file) {
  const sample = new Uint8Array(await file.slice(0, SAMPLE_BYTES).arrayBuffer());
  const { encoding, mark } = plainEncoding(sample);
  const perByte = encoding.startsWith('utf-16') ? 0.5 : 1;
  if (Math.floor((file.size - mark) * perByte) > LIMITS.textBytes) throw new Refusal(REASONS.textBytes);
  const text = decodePlainText(new Uint8Array(await file.arrayBuffer()));
  new TextBudget().add(text);
  return text;
}
