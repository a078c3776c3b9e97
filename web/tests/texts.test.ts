import { describe, expect, it } from 'vitest';

import { codes, fillPlaceholders, lookup, pickLanguage, tables, textDirection } from '../shell/texts';

describe('fillPlaceholders', () => {
  it.each([
    ['%1$d of %2$d so far.', [5, 16], '5 of 16 so far.'],
    ['%2$d এর মধ্যে %1$d', [5, 16], '16 এর মধ্যে 5'],
    ['paused at %1$d%% · resumes automatically', [40], 'paused at 40% · resumes automatically'],
    ['Version %1$s', [], 'Version %1$s'],
    ['Exported %1$d messages, %2$d calls and %3$d contacts', [120, 4, 9],
      'Exported 120 messages, 4 calls and 9 contacts'],
    ['%s and %d', ['a', 7], 'a and 7'],
    ['%s, %1$s, %s', ['a', 'b'], 'a, a, b'],
    ['%s %s', ['only'], 'only %s'],
    ['100% sure %x', [1], '100% sure %x'],
    ['%1$s', [1234567], '1234567'],
    ['%9$s', ['x'], '%9$s'],
  ])('%s with %j', (text, args, expected) => {
    expect(fillPlaceholders(text, args)).toBe(expected);
  });
});

describe('pickLanguage', () => {
  const stored = (v: string | null) => () => v;
  it.each([
    [null, ['de-DE', 'fr-CA'], 'fr'],
    [null, ['zh-TW'], 'zh'],
    [null, ['pt-BR'], 'pt'],
    [null, ['EN-us'], 'en'],
    [null, ['de'], 'en'],
    [null, [], 'en'],
    ['ur', ['fr-FR'], 'ur'],
    ['xx', ['ru'], 'ru'],
    ['', ['hy-AM'], 'hy'],
  ])('stored %s, preferred %j', (choice, preferred, expected) => {
    expect(pickLanguage(stored(choice), preferred)).toBe(expected);
  });

  it('treats unreadable storage as no choice', () => {
    const broken = () => {
      throw new Error('denied');
    };
    expect(pickLanguage(broken, ['bn-IN'])).toBe('bn');
  });

  it('gives the directions by code', () => {
    expect(codes.map((c) => textDirection(c)).filter((d) => d === 'rtl')).toHaveLength(2);
    expect(textDirection('ar')).toBe('rtl');
    expect(textDirection('ur')).toBe('rtl');
    expect(textDirection('hy')).toBe('ltr');
  });

  it('falls back to English, then to the key', () => {
    expect(lookup('hy', 'desktop_tray_unread')).toBe('Unread: %1$s');
    expect(lookup('fr', 'no_such_key')).toBe('no_such_key');
  });
});

// The tables' shared rules, kept as later issues add their keys.
describe('string tables', () => {
  const englishOnly = new Set([
    'debug_crypto_body', 'debug_crypto_handwritten', 'desktop_call_reconnect_waiting',
    'desktop_camera', 'desktop_copy_their_code', 'desktop_copy_their_link',
    'desktop_device_default', 'desktop_devices_body', 'desktop_disappearing_body', 'desktop_focus',
    'desktop_focus_auto', 'desktop_keyring_body', 'desktop_keyring_retry', 'desktop_keyring_title',
    'desktop_microphone', 'desktop_qr_from_picture', 'desktop_qr_hint', 'desktop_qr_not_a_picture',
    'desktop_qr_not_found', 'desktop_recovery_body', 'desktop_recovery_new_body',
    'desktop_recovery_title', 'desktop_speaker', 'desktop_their_code', 'desktop_tray_unread',
    'desktop_video_hint',
  ]);
  const english = tables.en;
  const placeholders = (text: string) => (text.match(/%(\d+\$)?[sd]/g) ?? []).sort();

  it('has the 11 languages', () => {
    expect(codes).toEqual(['ar', 'bn', 'en', 'es', 'fr', 'hi', 'hy', 'pt', 'ru', 'ur', 'zh']);
  });

  it.each(Object.keys(tables))('%s: keys, order, texts and placeholders', (code) => {
    const table = tables[code];
    const keys = Object.keys(table);
    expect(keys).toEqual([...keys].sort());
    for (const key of keys) {
      expect(key).toMatch(/^[a-z0-9_]{6,35}$/);
      expect(english).toHaveProperty(key);
      expect(table[key]).not.toMatch(/[\n<>]/);
      expect(placeholders(table[key])).toEqual(placeholders(english[key]));
    }
    if (code !== 'en') {
      const expected = Object.keys(english).filter((k) => !englishOnly.has(k));
      expect(keys).toEqual(expected);
    }
  });

  it('has every English-only key in English', () => {
    expect(englishOnly.size).toBe(26);
    expect([...englishOnly].filter((key) => !(key in english))).toEqual([]);
  });

  it('uses numbered placeholders only in English', () => {
    for (const text of Object.values(english)) expect(text).not.toMatch(/%[sd]/);
  });
});
