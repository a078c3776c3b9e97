// The add form's hint and the people commands' failure texts.
import { translate } from '../shell/texts';

// A code shown under "YOUR CODE" has 52 code characters; the 16 of the
// short display code cannot add anyone.
export const codeLength = 52;

export type Hint = { text: string; alert: boolean };

// codeHint: how far the typed code is, counting letters and digits of any
// script; nothing for a link or a blank field, nor at the exact count.
export function codeHint(text: string): Hint | null {
  if (text.trim() === '' || text.includes(':') || text.includes('/')) return null;
  const count = (text.match(/[\p{L}\p{N}]/gu) ?? []).length;
  if (count < codeLength) return { text: translate('dialog_code_progress', count, codeLength), alert: false };
  if (count > codeLength) return { text: translate('dialog_code_too_long', count, codeLength), alert: true };
  return null;
}

const byKind: Readonly<Record<string, string>> = {
  NotALink: 'dialog_code_invalid',
  ThatIsYou: 'contact_this_is_you',
  NoCode: 'desktop_qr_not_found',
  NotAPicture: 'desktop_qr_not_a_picture',
  NotAnExport: 'identity_not_an_export',
  WrongCode: 'identity_wrong_code',
};

// peopleFailureText: the text of a failure of the people and identity
// commands.
export function peopleFailureText(failure: unknown): string {
  if (!failure || typeof failure !== 'object') return translate('home_error_title');
  const { kind, detail } = failure as { kind?: unknown; detail?: unknown };
  const text = typeof detail === 'string' ? detail : '';
  if (kind === 'NotSaved') return `${translate('home_error_title')}: ${text}`;
  if (kind === 'NoIdentity') return `${translate('err_identity')}: ${text}`;
  return typeof kind === 'string' && Object.hasOwn(byKind, kind)
    ? translate(byKind[kind])
    : translate('home_error_title');
}
