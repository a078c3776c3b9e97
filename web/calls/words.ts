// The call functions other screens share: dialling, the dial failure text,
// the call line texts and the call duration.
import { invoke } from '../shell/bridge';
import { translate } from '../shell/texts';

export function dial(key: string): Promise<null> {
  return invoke<null>('call_dial', { key });
}

export function dial_failure_text(failure: unknown): string {
  if (failure && typeof failure === 'object' && 'kind' in failure) {
    const { kind, detail } = failure as { kind: unknown; detail?: unknown };
    if (kind === 'Refused') {
      if (detail === 'Blocked') return translate('blocked_unblock_to_call');
      if (detail === 'NotAContact') return translate('request_body');
      if (detail === 'InACall') return translate('call_in_progress');
    }
  }
  return translate('home_error_title');
}

// The core writes a call's outcome in fixed English words.
const lineKeys: Record<string, string> = {
  Call: 'call_line_call',
  'Call canceled': 'call_line_canceled',
  'Call declined': 'call_line_declined',
  'Declined call': 'call_line_declined_here',
  'Call dropped': 'call_line_dropped',
  'Call failed': 'call_line_failed',
  'Missed call': 'call_line_missed',
  'Missed call while busy': 'call_line_missed_busy',
  'Missed call (silenced)': 'call_line_missed_silenced',
  'No answer': 'call_line_no_answer',
  "Couldn't connect": 'call_line_no_connect',
  'No connection': 'call_line_no_connection',
  'They were busy': 'call_line_they_busy',
  "Couldn't reach them": 'call_line_unreachable',
};

export function call_line_text(text: string): string {
  return Object.hasOwn(lineKeys, text) ? translate(lineKeys[text]) : text;
}

export function call_duration(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}
