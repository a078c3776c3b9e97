import { describe, expect, it } from 'vitest';

import { call_duration, call_line_text, dial_failure_text } from '../calls/words';
import {
  call_note_text,
  clock_time,
  day_label,
  exact_span,
  remaining_span,
  span_text,
  status_text,
  timer_line_text,
  timer_text,
} from '../chats/format';
import { chat_failure_text, display_name, is_voice_name } from '../chats/names';

// Local times in the zone the suite pins.
const at = (y: number, mo: number, d: number, h: number, mi: number) => new Date(y, mo - 1, d, h, mi).getTime();

describe('dates and times', () => {
  it('runs in the pinned zone', () => {
    expect(new Date(at(2026, 1, 31, 23, 59)).toISOString()).toBe('2026-01-31T22:59:00.000Z');
  });

  it('labels a day at the first line and wherever the local date changes', () => {
    const lines = [
      { atMs: at(2026, 1, 31, 9, 0) },
      { atMs: at(2026, 1, 31, 23, 59) },
      { atMs: at(2026, 2, 1, 0, 0) },
      { atMs: at(2026, 2, 1, 0, 1) },
    ];
    expect(lines.map((_, i) => day_label(lines, i, 'en'))).toEqual([
      'Saturday, January 31',
      null,
      'Sunday, February 1',
      null,
    ]);
    // 23:30 UTC on the 31st is already the 1st here.
    expect(day_label([{ atMs: Date.UTC(2026, 0, 31, 23, 30) }], 0, 'en')).toBe('Sunday, February 1');
    expect(day_label(lines, 0, 'fr')).toBe('samedi 31 janvier');
  });

  it.each([
    ['en', at(2026, 1, 31, 23, 59), '11:59 PM'],
    ['en', at(2026, 1, 31, 9, 5), '09:05 AM'],
    ['ar', at(2026, 1, 31, 23, 59), '11:59 م'],
    ['ru', at(2026, 1, 31, 23, 59), '23:59'],
  ])('clock_time in %s', (lang, ms, text) => {
    expect(clock_time(ms, lang)).toBe(text);
  });
});

describe('spans', () => {
  it.each([
    [2419200, 4, 'week'],
    [28800, 8, 'hour'],
    [90, 90, 'second'],
    [86400, 1, 'day'],
    [120, 2, 'minute'],
    [0, 0, 'second'],
    [-5, 0, 'second'],
  ])('exact_span(%d) is %d %s', (seconds, count, unit) => {
    expect(exact_span(seconds)).toEqual({ count, unit });
  });

  it.each([
    [3599000, 1, 'hour'],
    [60000, 1, 'minute'],
    [61000, 2, 'minute'],
    [59500, 1, 'minute'],
    [90000, 2, 'minute'],
    [1000, 1, 'second'],
    [30000, 30, 'second'],
    [999, 0, 'second'],
    [1, 0, 'second'],
    [0, 0, 'second'],
    [-4000, 0, 'second'],
    [86399000, 1, 'day'],
    [8 * 86400000, 2, 'week'],
    [20 * 7 * 86400000, 20, 'week'],
  ])('remaining_span with %d ms left is %d %s', (left, count, unit) => {
    expect(remaining_span(1_000_000_000_000 + left, 1_000_000_000_000)).toEqual({ count, unit });
  });

  it('names spans with the language plural rules', () => {
    expect(span_text({ count: 30, unit: 'second' }, 'en')).toBe('30 seconds');
    expect(span_text({ count: 1, unit: 'minute' }, 'en')).toBe('1 minute');
    expect(span_text({ count: 4, unit: 'week' }, 'en')).toBe('4 weeks');
    expect(span_text({ count: 2, unit: 'minute' }, 'ru')).toBe('2 минуты');
    expect(span_text({ count: 5, unit: 'minute' }, 'ru')).toBe('5 минут');
    expect(timer_text(0, 'en')).toBe('Off');
    expect(timer_text(28800, 'en')).toBe('8 hours');
  });
});

describe('line texts', () => {
  it.each([
    [true, 'SENDING', 'TEXT', 'sending…'],
    [true, 'SENT', 'TEXT', '✓ sent'],
    [true, 'DELIVERED', 'IMAGE', '✓✓ delivered'],
    [true, 'READ', 'TEXT', '✓✓ seen'],
    [true, 'FAILED', 'TEXT', 'waiting to send…'],
    [true, 'FAILED', 'LOCATION', 'waiting to send…'],
    [true, 'FAILED', 'IMAGE', 'paused · resumes automatically'],
    [true, 'FAILED', 'FILE', 'paused · resumes automatically'],
    [true, 'FAILED', 'CALL', 'not delivered'],
    [false, 'READ', 'TEXT', ''],
  ])('status_text mine %s %s %s', (mine, status, kind, text) => {
    expect(status_text({ mine, status, kind })).toBe(text);
  });

  it.each([
    [true, 0, 'You turned off disappearing messages'],
    [false, -1, 'Ann turned off disappearing messages'],
    [true, 30, 'You set disappearing messages to 30 seconds'],
    [false, 86400, 'Ann set disappearing messages to 1 day'],
  ])('timer_line_text mine %s %d', (mine, durationSec, text) => {
    expect(timer_line_text({ mine, durationSec }, 'Ann', 'en')).toBe(text);
  });

  it('writes call notes with and without a length', () => {
    const atMs = at(2026, 1, 31, 23, 59);
    expect(call_note_text({ text: 'Missed call', durationSec: 0, atMs }, 'en')).toBe('Missed call · 11:59 PM');
    expect(call_note_text({ text: 'Call', durationSec: 95, atMs }, 'en')).toBe('Call · 1:35 · 11:59 PM');
    expect(call_note_text({ text: 'Something new', durationSec: 3725, atMs }, 'en')).toBe(
      'Something new · 1:02:05 · 11:59 PM',
    );
  });
});

describe('shared chat and call words', () => {
  it('titles by name, an empty name included, else the display form', () => {
    expect(display_name({ name: 'Ann', display: 'ABCD-EFGH' })).toBe('Ann');
    expect(display_name({ name: '', display: 'ABCD-EFGH' })).toBe('');
    expect(display_name({ name: null, display: 'ABCD-EFGH' })).toBe('ABCD-EFGH');
  });

  it.each([
    [{ kind: 'NotAContact' }, 'Not in your contacts. Accept to reply - until you do, they are not told that their messages arrived or were read.'],
    [{ kind: 'Unavailable', detail: 'the history could not be opened' }, "Couldn't do that: the history could not be opened"],
    [{ kind: 'Store', detail: 'disk full' }, "Couldn't do that: disk full"],
    // A start that the identity held up never shows the failure's name.
    [{ kind: 'Unavailable', detail: 'KeystoreSilent' }, "Waiting for this computer's keyring"],
    [{ kind: 'Unavailable', detail: 'NoIdentity("the keystore: gone")' }, 'Your identity could not be opened'],
    [{ kind: 'TooLarge' }, "Couldn't do that"],
    ['Command chat_send not found', "Couldn't do that"],
    [null, "Couldn't do that"],
  ])('chat_failure_text(%j)', (failure, text) => {
    expect(chat_failure_text(failure)).toBe(text);
  });

  it.each([
    [{ kind: 'Refused', detail: 'Blocked' }, 'Unblock them first to call'],
    [{ kind: 'Refused', detail: 'NotAContact' }, 'Not in your contacts. Accept to reply - until you do, they are not told that their messages arrived or were read.'],
    [{ kind: 'Refused', detail: 'InACall' }, 'Call in progress'],
    [{ kind: 'Refused', detail: 'NoSuchPerson' }, "Couldn't do that"],
    [{ kind: 'Unavailable', detail: 'x' }, "Couldn't do that"],
  ])('dial_failure_text(%j)', (failure, text) => {
    expect(dial_failure_text(failure)).toBe(text);
  });

  it('translates the fixed call texts and keeps others unchanged', () => {
    expect(call_line_text("Couldn't reach them")).toBe("Couldn't reach them");
    expect(call_line_text('Missed call (silenced)')).toBe('Missed call (silenced)');
    expect(call_line_text('toString')).toBe('toString');
    expect(call_line_text('<b>x</b>')).toBe('<b>x</b>');
  });

  it.each([
    [0, '0:00'],
    [59999, '0:59'],
    [95000, '1:35'],
    [3600000, '1:00:00'],
    [-5000, '0:00'],
  ])('call_duration(%d)', (ms, text) => {
    expect(call_duration(ms)).toBe(text);
  });

  it.each([
    ['voice-20260301-120000.m4a', true],
    ['voice-2026-03-01-120000.m4a', false],
    ['voice-20260301-120000.m4a.sh', false],
    ['voice-1.ogg', false],
  ])('is_voice_name(%s)', (name, voice) => {
    expect(is_voice_name(name)).toBe(voice);
  });
});
