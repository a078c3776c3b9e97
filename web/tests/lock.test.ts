import { describe, expect, it } from 'vitest';

import css from '../assets/app.css?raw';

import { lockChoiceShown, rowState, showLockAfter, switchRows } from '../settings/rows';
import { copySecret, lockAfterMs, lockChoices, lockDue, LockState, type Watch } from '../shell/lock.svelte';

describe('lock delays', () => {
  it('maps each timeout, and anything else to one minute', () => {
    expect(['1m', '5m', '15m', '30m', '1h'].map(lockAfterMs)).toEqual([60000, 300000, 900000, 1800000, 3600000]);
    for (const odd of ['2m', '', null, 5, '1M']) expect(lockAfterMs(odd)).toBe(60000);
  });

  it('is due from the full delay on', () => {
    expect(lockDue(1000, 1000 + 59000, '1m')).toBe(false);
    expect(lockDue(1000, 1000 + 60000, '1m')).toBe(true);
    expect(lockDue(1000, 1000 + 60000, 'nonsense')).toBe(true);
    expect(lockDue(1000, 1000 + 299999, '5m')).toBe(false);
    expect(lockDue(null, 1e12, '1m')).toBe(false);
  });
});

// A lock on a fake core and clock, with away and back driven by the test.
function harness(opts: { appLock?: boolean; available?: boolean | 'fails'; unlock?: boolean | string; timeout?: string }) {
  const calls: string[] = [];
  let now = 0;
  let away = () => {};
  let back = () => {};
  let resolveReady!: () => void;
  const settings = {
    started: 0,
    start() {
      this.started += 1;
    },
    ready: new Promise<void>((r) => (resolveReady = r)),
    current: { appLock: opts.appLock ?? false, appLockTimeout: opts.timeout ?? '1m' } as never,
  };
  const call = async <T,>(command: string, args?: Record<string, unknown>): Promise<T> => {
    calls.push(command + (args ? ' ' + JSON.stringify(args) : ''));
    if (command === 'app_lock_available') {
      if (opts.available === 'fails') throw 'no';
      return (opts.available ?? false) as T;
    }
    if (typeof opts.unlock === 'string') throw opts.unlock;
    return (opts.unlock ?? false) as T;
  };
  const watch = (): Watch => ({ onAway: (h) => (away = h), onBack: (h) => (back = h) });
  const lock = new LockState(settings as never, call as never, watch, () => now);
  return {
    lock,
    calls,
    settings,
    ready: () => resolveReady(),
    at: (t: number) => (now = t),
    away: () => away(),
    back: () => back(),
  };
}

describe('LockState', () => {
  it('starts once for concurrent callers and waits for the settings', async () => {
    const h = harness({ appLock: true, available: true });
    const first = h.lock.start();
    const second = h.lock.start();
    expect(first).toBe(second);
    await Promise.resolve();
    expect(h.lock.locked).toBe(false);
    h.ready();
    await first;
    expect(h.calls).toEqual(['app_lock_available']);
    expect(h.settings.started).toBe(1);
    expect(h.lock.locked).toBe(true);
  });

  it.each([
    [true, true, true],
    [true, false, false],
    [false, true, false],
    [true, 'fails', false],
  ] as const)('opens locked only with the lock on and available (%s, %s)', async (appLock, available, locked) => {
    const h = harness({ appLock, available });
    h.ready();
    await h.lock.start();
    expect(h.lock.locked).toBe(locked);
    expect(h.lock.available).toBe(available === true);
  });

  it('counts from the first of blur and a hidden document', async () => {
    const h = harness({ appLock: false, available: true });
    h.ready();
    await h.lock.start();
    h.settings.current = { appLock: true, appLockTimeout: '1m' } as never;
    h.at(1000);
    h.away();
    h.at(30000);
    h.away();
    h.at(1000 + 59000);
    h.back();
    expect(h.lock.locked).toBe(false);
    h.at(100000);
    h.away();
    h.at(160000);
    h.back();
    expect(h.lock.locked).toBe(true);
  });

  it('never locks while unavailable', async () => {
    const h = harness({ appLock: true, available: false });
    h.ready();
    await h.lock.start();
    h.at(0);
    h.away();
    h.at(1e9);
    h.back();
    expect(h.lock.locked).toBe(false);
  });

  it('unlock: true opens, false keeps the lock silently, a failure shows its text', async () => {
    for (const [answer, locked, failure] of [
      [true, false, null],
      [false, true, null],
      ['no way to check who is at this computer', true, 'no way to check who is at this computer'],
    ] as const) {
      const h = harness({ appLock: true, available: true, unlock: answer });
      h.ready();
      await h.lock.start();
      h.lock.failure = 'old';
      await h.lock.unlock('why');
      expect(h.lock.locked).toBe(locked);
      expect(h.lock.failure).toBe(failure);
      expect(h.calls.at(-1)).toBe('app_unlock {"reason":"why"}');
    }
  });

  it('check answers and records failures but never changes locked', async () => {
    const h = harness({ appLock: true, available: true, unlock: true });
    h.ready();
    await h.lock.start();
    expect(await h.lock.check('move')).toBe(true);
    expect(h.lock.locked).toBe(true);
    const f = harness({ appLock: false, available: true, unlock: 'refused' });
    f.ready();
    await f.lock.start();
    expect(await f.lock.check('move')).toBe(false);
    expect(f.lock.locked).toBe(false);
    expect(f.lock.failure).toBe('refused');
  });
});

describe('copySecret', () => {
  it('uses the web clipboard only when copy_secret fails', async () => {
    const web: string[] = [];
    const writeWeb = async (t: string) => void web.push(t);
    await copySecret('ABCD', (async () => null) as never, writeWeb);
    expect(web).toEqual([]);
    await copySecret('EFGH', (async () => {
      throw 'no private clipboard here';
    }) as never, writeWeb);
    expect(web).toEqual(['EFGH']);
    await expect(
      copySecret('X', (async () => {
        throw 'x';
      }) as never, async () => {
        throw new Error('denied');
      }),
    ).rejects.toThrow('denied');
  });
});

describe('switch rows', () => {
  it('has the rows of each section in order', () => {
    expect(switchRows.map((r) => `${r.section}:${r.key}:${r.title}:${r.body}`)).toEqual([
      'notifications:messagePreview:settings_message_preview:settings_message_preview_body',
      'notifications:unreadBadge:settings_unread_badge:settings_unread_badge_body',
      'privacy:visibleOnWifi:settings_visibility:settings_visibility_body',
      'privacy:showCarrier:settings_carrier:settings_carrier_body',
      'privacy:readReceipts:settings_read_receipts:settings_read_receipts_body',
      'privacy:silenceUnknown:settings_silence_unknown:settings_silence_unknown_body',
      'privacy:screenSecurity:settings_screen_security:desktop_screen_security_body',
      'privacy:appLock:settings_app_lock:desktop_app_lock_body',
      'computer:startAtLogin:desktop_start_at_login:desktop_start_at_login_body',
    ]);
  });

  it('shows the app lock off and disabled while unavailable, whatever is stored', () => {
    const lockRow = switchRows.find((r) => r.key === 'appLock')!;
    const on = { appLock: true };
    expect(rowState(lockRow, on, false)).toEqual({ checked: false, disabled: true, body: 'desktop_app_lock_need' });
    expect(rowState(lockRow, on, null)).toEqual({ checked: true, disabled: false, body: 'desktop_app_lock_body' });
    expect(rowState(lockRow, on, true).checked).toBe(true);
    expect(showLockAfter(on, false)).toBe(false);
    expect(showLockAfter(on, null)).toBe(true);
    expect(showLockAfter({ appLock: false }, true)).toBe(false);
    // A stored value outside the table shows, and locks, as one minute.
    expect(lockChoiceShown('15m', lockChoices)).toBe('15m');
    expect(lockChoiceShown('2m', lockChoices)).toBe('1m');
    expect(lockChoiceShown(undefined, lockChoices)).toBe('1m');
    const receipts = switchRows.find((r) => r.key === 'readReceipts')!;
    expect(rowState(receipts, { readReceipts: false }, false).checked).toBe(false);
    expect(rowState(receipts, { readReceipts: true }, false)).toEqual({
      checked: true,
      disabled: false,
      body: 'settings_read_receipts_body',
    });
  });

  it('puts the lock screen above dialogs', () => {
    const z = (selector: string) => Number(new RegExp(`\\n${selector.replace('.', '\\.')} \\{[^}]*z-index: (\\d+)`).exec(css)?.[1]);
    expect(z('.lock-screen')).toBeGreaterThan(z('.dialog'));
    expect(z('.dialog')).toBeGreaterThan(z('.backdrop'));
  });
});
