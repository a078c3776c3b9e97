// Transfer codes, as the identity move and the backups take them: 20 of
// the 30 code characters, in any case, with any dashes or blanks.
const codeCharacters = /[ABCDEFGHJKMNPQRSTVWXYZ2-9]/g;

// normalizeTransferCode: upper-cased, everything but the code characters
// dropped (I, L, O, U, 0 and 1 among them).
export function normalizeTransferCode(text: string): string {
  return (text.toUpperCase().match(codeCharacters) ?? []).join('');
}

export function isTransferCode(text: string): boolean {
  return normalizeTransferCode(text).length === 20;
}
