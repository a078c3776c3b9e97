// Times, dates and spans of the chat screens, in the interface language,
// and the short texts of a line's status and of timer notes.
import { call_duration, call_line_text } from '../calls/words';
import { interfaceLanguage, translate } from '../shell/texts';

export type Unit = 'second' | 'minute' | 'hour' | 'day' | 'week';
export type Span = { count: number; unit: Unit };

const units: [Unit, number][] = [
  ['second', 1],
  ['minute', 60],
  ['hour', 3600],
  ['day', 86400],
  ['week', 604800],
];

// Formatters are costly to build and every line shows a time: one each.
const formatters = new Map<string, Intl.DateTimeFormat | Intl.NumberFormat>();

function formatter<T extends Intl.DateTimeFormat | Intl.NumberFormat>(name: string, make: () => T): T {
  let made = formatters.get(name);
  if (!made) formatters.set(name, (made = make()));
  return made as T;
}

export function clock_time(ms: number, lang: string = interfaceLanguage): string {
  return formatter(`clock ${lang}`, () =>
    new Intl.DateTimeFormat(lang, { hour: '2-digit', minute: '2-digit' }),
  ).format(ms);
}

// The local calendar date of a line, kept per line object: the day rows
// are worked out again for every line at each change of the list.
const days = new WeakMap<object, number>();

function localDay(line: { atMs: number }): number {
  let day = days.get(line);
  if (day === undefined) {
    const d = new Date(line.atMs);
    day = d.getFullYear() * 512 + d.getMonth() * 32 + d.getDate();
    days.set(line, day);
  }
  return day;
}

// The day row before line `index`: given for the first line and wherever the
// local date differs from the line before.
export function day_label(
  lines: readonly { atMs: number }[],
  index: number,
  lang: string = interfaceLanguage,
): string | null {
  const at = lines[index].atMs;
  if (index > 0 && localDay(lines[index - 1]) === localDay(lines[index])) return null;
  return formatter(`day ${lang}`, () =>
    new Intl.DateTimeFormat(lang, { weekday: 'long', month: 'long', day: 'numeric' }),
  ).format(at);
}

// The largest unit that divides the seconds without remainder.
export function exact_span(seconds: number): Span {
  if (!(seconds > 0)) return { count: 0, unit: 'second' };
  for (let i = units.length - 1; i >= 0; i--) {
    const [unit, length] = units[i];
    if (seconds % length === 0) return { count: seconds / length, unit };
  }
  return { count: seconds, unit: 'second' };
}

// Time left, rounded up in the largest unit reached; a count that fills the
// next unit reads as one of that unit. Under a second left reads 0 seconds.
export function remaining_span(expire_at_ms: number, now_ms: number): Span {
  const n = expire_at_ms - now_ms;
  let i = units.length - 1;
  while (i >= 0 && n < units[i][1] * 1000) i--;
  if (i < 0) return { count: 0, unit: 'second' };
  let count = Math.ceil(n / (units[i][1] * 1000));
  if (i < units.length - 1 && count * units[i][1] >= units[i + 1][1]) {
    i += 1;
    count = Math.ceil(n / (units[i][1] * 1000));
  }
  return { count, unit: units[i][0] };
}

export function span_text(span: Span, lang: string = interfaceLanguage): string {
  return formatter(`unit ${span.unit} ${lang}`, () =>
    new Intl.NumberFormat(lang, { style: 'unit', unit: span.unit, unitDisplay: 'long' }),
  ).format(span.count);
}

export function timer_text(seconds: number, lang: string = interfaceLanguage): string {
  return seconds > 0 ? span_text(exact_span(seconds), lang) : translate('disappearing_off');
}

type StatusLine = { mine: boolean; status: string; kind: string };

export function status_text(line: StatusLine): string {
  if (!line.mine) return '';
  switch (line.status) {
    case 'SENDING':
      return translate('thread_status_sending');
    case 'SENT':
      return translate('thread_status_sent');
    case 'DELIVERED':
      return translate('thread_status_delivered');
    case 'READ':
      return translate('thread_status_seen');
    case 'FAILED':
      if (line.kind === 'TEXT' || line.kind === 'LOCATION') return translate('thread_status_waiting_send');
      if (line.kind === 'IMAGE' || line.kind === 'FILE') return translate('thread_status_paused');
      return translate('thread_status_failed');
    default:
      return '';
  }
}

export function timer_line_text(
  line: { mine: boolean; durationSec: number },
  name: string,
  lang: string = interfaceLanguage,
): string {
  if (line.durationSec <= 0) {
    return line.mine ? translate('disappearing_you_off') : translate('disappearing_they_off', name);
  }
  const span = span_text(exact_span(line.durationSec), lang);
  return line.mine
    ? translate('disappearing_you_set', span)
    : translate('disappearing_they_set', name, span);
}

// A call note: the outcome, the length when it connected, the time.
export function call_note_text(
  line: { text: string; durationSec: number; atMs: number },
  lang: string = interfaceLanguage,
): string {
  const parts = [call_line_text(line.text)];
  if (line.durationSec > 0) parts.push(call_duration(line.durationSec * 1000));
  parts.push(clock_time(line.atMs, lang));
  return parts.join(' · ');
}
