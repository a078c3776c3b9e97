// A person's disc: a colour pair chosen by the key, a monogram from the name.

export const avatarPairs: readonly [string, string][] = [
  ['#4FC3F7', '#0288D1'],
  ['#4DD0A1', '#00A277'],
  ['#FFD166', '#F0A202'],
  ['#FF8A80', '#E53935'],
  ['#B388FF', '#7C4DFF'],
  ['#80DEEA', '#00ACC1'],
  ['#AED581', '#689F38'],
  ['#FFAB91', '#F4511E'],
];

// The number written by the hexadecimal digits that begin the key's first
// two characters, modulo 8; 0 when the key does not begin with one.
export function avatarIndex(key: string): number {
  const digits = /^[0-9a-fA-F]{1,2}/.exec(key.slice(0, 2));
  return digits ? parseInt(digits[0], 16) % 8 : 0;
}

// The first two letters or digits of the name, upper-cased.
export function monogram(display: string): string {
  const picked = Array.from(display).filter((c) => /[\p{L}\p{N}]/u.test(c));
  return picked.slice(0, 2).join('').toUpperCase();
}
