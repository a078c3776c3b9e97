// The call functions that other screens share: dialling, the texts of a
// refused dial and of a call's outcome, the duration format, and the
// wrappers of the nearby commands. The call screen adds its own texts here.
import { invoke, listen, type Args } from '../shell/bridge';
import { translate } from '../shell/texts';

// NearbyView: one peer on the local network; `name` is null for a peer who
// is not a contact.
export type NearbyView = { key: string; display: string; name?: string | null; blocked: boolean };

// How a screen sends a command; the bridge's invoke, or a test's stand-in.
export type Invoke = <T>(command: string, args?: Args | Uint8Array) => Promise<T>;

// dial starts a call to a contact; a refusal rejects with the failure.
export function dial(key: string, call: Invoke = invoke): Promise<null> {
  return call<null>('call_dial', { key });
}

// dial_failure_text: what a refused call_dial or call_nearby shows.
export function dial_failure_text(failure: unknown): string {
  if (failure && typeof failure === 'object' && (failure as { kind?: unknown }).kind === 'Refused') {
    switch ((failure as { detail?: unknown }).detail) {
      case 'Blocked':
        return translate('blocked_unblock_to_call');
      case 'NotAContact':
        return translate('request_body');
      case 'InACall':
        return translate('call_in_progress');
    }
  }
  return translate('home_error_title');
}

// The core writes a call's outcome as one of these English texts.
export const call_line_keys: Readonly<Record<string, string>> = {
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

// call_line_text translates a call outcome; a text outside the set is shown
// as it is.
export function call_line_text(text: string): string {
  return Object.hasOwn(call_line_keys, text) ? translate(call_line_keys[text]) : text;
}

// call_duration: m:ss below an hour, h:mm:ss from one; never below 0:00.
export function call_duration(ms: number): string {
  const total = Number.isFinite(ms) && ms > 0 ? Math.floor(ms / 1000) : 0;
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = String(total % 60).padStart(2, '0');
  if (hours > 0) return `${hours}:${String(minutes).padStart(2, '0')}:${seconds}`;
  return `${minutes}:${seconds}`;
}

export function nearby_list(call: Invoke = invoke): Promise<NearbyView[]> {
  return call<NearbyView[]>('nearby_list');
}

// on_nearby_change: every change of the nearby list, the whole list each
// time; answers the stop action.
export type Listen = <T>(name: string, handler: (payload: T) => void) => () => void;

export function on_nearby_change(handler: (peers: NearbyView[]) => void, on: Listen = listen): () => void {
  return on<NearbyView[]>('nearby-change', handler);
}

export function call_nearby(key: string, call: Invoke = invoke): Promise<null> {
  return call<null>('call_nearby', { key });
}

export function call_wait(call: Invoke = invoke): Promise<null> {
  return call<null>('call_wait');
}

// progress_words: the sub line of an outgoing call before it connects.
export function progress_words(progress: string | undefined): string {
  if (progress === 'ringing') return translate('call_ringing');
  if (progress === 'accepted') return translate('call_accepted_connecting');
  return translate('call_calling_ellipsis');
}

// reconnecting_text: a changed network first; attempt 0 means waiting for
// the peer to call back.
export function reconnecting_text(view: { attempt?: number; of?: number; moved?: boolean }): string {
  if (view.moved === true) return translate('call_reconnecting_moved');
  if (!view.attempt) return translate('desktop_call_reconnect_waiting');
  return translate('call_reconnecting', view.attempt, view.of ?? 0);
}

export function audio_problem_text(problem: string): string {
  return problem === 'nothing leaving' ? translate('audio_nothing_leaving') : translate('audio_unit_failed', problem);
}
