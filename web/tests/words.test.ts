import { describe, expect, it } from 'vitest';

import { call_duration, call_line_keys, call_line_text, dial_failure_text } from '../calls/words';
import { chat_failure_text, display_name, is_voice_name, preview_text } from '../chats/names';
import { notificationBody } from '../shell/notify';
import { tables } from '../shell/texts';

const requestBody =
  'Not in your contacts. Accept to reply - until you do, they are not told that their messages arrived or were read.';

describe('call line text', () => {
  it('translates each of the 14 outcomes; in English each reads as written', () => {
    const lines = Object.keys(call_line_keys);
    expect(lines).toHaveLength(14);
    for (const line of lines) {
      expect(tables.en[call_line_keys[line]], line).toBe(line);
      expect(call_line_text(line)).toBe(line);
    }
    expect(new Set(Object.values(call_line_keys)).size).toBe(14);
  });

  it.each(['Call lost in space', 'missed call', '', 'toString', '__proto__'])('shows %j unchanged', (text) => {
    expect(call_line_text(text)).toBe(text);
  });
});

describe('dial failure text', () => {
  it.each([
    [{ kind: 'Refused', detail: 'Blocked' }, 'Unblock them first to call'],
    [{ kind: 'Refused', detail: 'NotAContact' }, requestBody],
    [{ kind: 'Refused', detail: 'InACall' }, 'Call in progress'],
    [{ kind: 'Refused', detail: 'NoSuchPerson' }, "Couldn't do that"],
    [{ kind: 'Unavailable', detail: 'Blocked' }, "Couldn't do that"],
    ['no call', "Couldn't do that"],
    [null, "Couldn't do that"],
  ])('%j reads %j', (failure, text) => {
    expect(dial_failure_text(failure)).toBe(text);
  });
});

describe('call duration', () => {
  it.each([
    [0, '0:00'],
    [59999, '0:59'],
    [65000, '1:05'],
    [3599999, '59:59'],
    [3600000, '1:00:00'],
    [3725000, '1:02:05'],
    [-1500, '0:00'],
    [Number.NaN, '0:00'],
  ])('%d ms is %s', (ms, text) => {
    expect(call_duration(ms)).toBe(text);
  });
});

describe('display_name', () => {
  it.each([
    [{ name: 'Mira', display: 'ABCD-EFGH-JKMN-PQRS' }, 'Mira'],
    [{ name: null, display: 'ABCD-EFGH-JKMN-PQRS' }, 'ABCD-EFGH-JKMN-PQRS'],
    [{ display: 'ABCD-EFGH-JKMN-PQRS' }, 'ABCD-EFGH-JKMN-PQRS'],
    [{ name: '', display: 'ABCD-EFGH-JKMN-PQRS' }, ''],
  ])('%j is titled %j', (record, title) => {
    expect(display_name(record)).toBe(title);
  });
});

describe('chat_failure_text', () => {
  it.each([
    [{ kind: 'NotAContact' }, requestBody],
    [{ kind: 'Unavailable', detail: 'the chat store is locked' }, "Couldn't do that: the chat store is locked"],
    [{ kind: 'Store', detail: 'disk full' }, "Couldn't do that: disk full"],
    [{ kind: 'Store' }, "Couldn't do that"],
    [{ kind: 'TooLarge' }, "Couldn't do that"],
    ['Command chat_heads not found', "Couldn't do that"],
    [undefined, "Couldn't do that"],
  ])('%j reads %j', (failure, text) => {
    expect(chat_failure_text(failure)).toBe(text);
  });
});

describe('preview_text', () => {
  it.each([
    [{ kind: 'TEXT', text: 'first line\nsecond line' }, 'first line'],
    [{ kind: 'TEXT', text: 'one line' }, 'one line'],
    [{ kind: 'TEXT', text: '' }, ''],
    [{ kind: 'TEXT', text: '\nafter an empty first line' }, ''],
    [{ kind: 'IMAGE', text: 'photo.jpg' }, '📷 Photo'],
    [{ kind: 'FILE', text: 'voice-20260301-120000.m4a' }, '🎤 Voice message'],
    [{ kind: 'FILE', text: 'voice-2026-03-01-120000.m4a' }, '📎 File'],
    [{ kind: 'FILE', text: 'report.pdf' }, '📎 File'],
    [{ kind: 'LOCATION', text: '48.85837,2.29448' }, '📍 Location'],
    [{ kind: 'CALL', text: 'Missed call' }, 'Missed call'],
    [{ kind: 'CALL', text: 'A call outcome of tomorrow' }, 'A call outcome of tomorrow'],
    [{ kind: 'TIMER', text: '' }, ''],
  ])('%j previews as %j', (line, text) => {
    expect(preview_text(line)).toBe(text);
  });
});

// The one voice-message name test that the previews, the notification and
// the conversation share.
describe('voice message names', () => {
  it.each([
    ['voice-20260301-120000.m4a', true],
    ['voice-20260301-120000.M4A', false],
    ['voice-2026-03-01-120000.m4a', false],
    ['voice-1.ogg', false],
    ['voice-20260301-1200.m4a', false],
    ['voice-20260301-120000.m4a.exe', false],
    ['my voice-20260301-120000.m4a', false],
    ['voice-٢٠٢٦٠٣٠١-120000.m4a', false],
  ])('%s is a voice message: %s', (name, voice) => {
    expect(is_voice_name(name)).toBe(voice);
  });

  it('the message notification announces by the same test', () => {
    const file = (text: string) => ({ mine: false, kind: 'FILE', text });
    expect(notificationBody(file('voice-20260301-120000.m4a'), true).body).toBe('🎤 Voice message');
    expect(notificationBody(file('voice-1.ogg'), true).body).toBe('📎 File');
  });
});
