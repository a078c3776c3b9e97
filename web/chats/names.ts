// The small operations that every chat screen shares: how a person is
// titled, how a failed chat command reads, the one test for a voice
// message's name, and a conversation's preview.
import { call_line_text } from '../calls/words';
import { translate } from '../shell/texts';

export type Standing = 'Contact' | 'Request' | 'Blocked';

// ChatLine: the fields of a conversation line that the lists read.
export type ChatLine = { id?: string; kind: string; text?: string; mine?: boolean; ttlSec?: number };

export type Head = {
  key: string;
  name?: string | null;
  display: string;
  last: ChatLine;
  unread: number;
  standing: Standing;
};

// display_name: the record's name when it has one (an empty one stays
// empty), else its display form.
export function display_name(record: { name?: string | null; display: string }): string {
  return record.name ?? record.display;
}

// "voice-", the date as eight digits, "-", the time as six, ".m4a": every
// screen tells a voice message by its file name alone.
export function is_voice_name(text: unknown): boolean {
  return typeof text === 'string' && /^voice-\d{8}-\d{6}\.m4a$/.test(text);
}

// A core that could not start because of the identity says so in the
// identity's failure name; a person reads what that means instead.
function identity_failure_text(detail: string): string | null {
  if (detail === 'KeystoreSilent') return translate('desktop_keyring_title');
  if (detail.startsWith('NoIdentity(')) return translate('err_identity');
  return null;
}

export function chat_failure_text(failure: unknown): string {
  if (failure && typeof failure === 'object' && 'kind' in failure) {
    const { kind, detail } = failure as { kind: unknown; detail?: unknown };
    if (kind === 'NotAContact') return translate('request_body');
    if ((kind === 'Unavailable' || kind === 'Store') && typeof detail === 'string') {
      return identity_failure_text(detail) ?? `${translate('home_error_title')}: ${detail}`;
    }
  }
  return translate('home_error_title');
}

// preview_text: one line under a conversation's title.
export function preview_text(line: ChatLine): string {
  const text = typeof line.text === 'string' ? line.text : '';
  switch (line.kind) {
    case 'IMAGE':
      return translate('home_photo_preview');
    case 'FILE':
      return translate(is_voice_name(text) ? 'home_voice_preview' : 'home_file_preview');
    case 'LOCATION':
      return translate('home_location_preview');
    case 'CALL':
      return call_line_text(text);
    default: {
      const end = text.indexOf('\n');
      return end < 0 ? text : text.slice(0, end);
    }
  }
}

// The generic failure text with a record's text detail after it.
export function home_failure_text(failure: unknown): string {
  const detail =
    failure && typeof failure === 'object' ? (failure as { detail?: unknown }).detail : undefined;
  const title = translate('home_error_title');
  if (typeof detail !== 'string' || detail === '') return title;
  return identity_failure_text(detail) ?? `${title}: ${detail}`;
}
