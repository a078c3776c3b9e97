// Small shared helpers of the chat screens: how a person is titled, how a
// failed chat command reads, and the one test for a voice message's name.
import { translate } from '../shell/texts';

export function display_name(record: { name?: string | null; display: string }): string {
  return record.name ?? record.display;
}

export function chat_failure_text(failure: unknown): string {
  if (failure && typeof failure === 'object' && 'kind' in failure) {
    const { kind, detail } = failure as { kind: unknown; detail?: unknown };
    if (kind === 'NotAContact') return translate('request_body');
    if ((kind === 'Unavailable' || kind === 'Store') && typeof detail === 'string') {
      return `${translate('home_error_title')}: ${detail}`;
    }
  }
  return translate('home_error_title');
}

// "voice-", the date as eight digits, "-", the time as six, ".m4a".
export function is_voice_name(text: string): boolean {
  return /^voice-\d{8}-\d{6}\.m4a$/.test(text);
}
