// The text of a plain text file: the Unicode encoding its byte-order mark
// names (bad sequences become replacement characters), else UTF-8 when every
// sequence is valid, else Windows-1252, whose letters cover Latin-1 files.
const BOMS = [
  { bytes: [0xef, 0xbb, 0xbf], encoding: 'utf-8' },
  { bytes: [0xff, 0xfe], encoding: 'utf-16le' },
  { bytes: [0xfe, 0xff], encoding: 'utf-16be' },
];

export function decodePlainText(bytes) {
  const bom = BOMS.find((b) => b.bytes.every((v, i) => bytes[i] === v));
  // The decoder drops the mark itself.
  if (bom) return new TextDecoder(bom.encoding).decode(bytes);
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    return new TextDecoder('windows-1252').decode(bytes);
  }
}
