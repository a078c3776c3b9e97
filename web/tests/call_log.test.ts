import { describe, expect, it } from 'vitest';

import { CallLogState, log_failure_text, relative_time, shown_entries, time_line, type CallEntry } from '../calls/log.svelte';
import { drawLoop, FrameSlot, type DecodedFrame, type Renderer } from '../calls/video';
import { decodeFrame } from '../calls/video';
import type { Invoke } from '../calls/words';
import { Failed, fakeCore, settle } from './chat_fixture';

const key = (c: string) => c.repeat(64);
const entry = (fields: Partial<CallEntry> = {}): CallEntry => ({
  id: 'e1',
  key: key('a'),
  name: 'Ann',
  display: 'AAAA-1111',
  direction: 'MISSED',
  atMs: 0,
  durationSec: 0,
  standing: 'Contact',
  ...fields,
});

describe('call log rows', () => {
  it('shows at most 30 newest rows of the chosen direction', () => {
    const entries: CallEntry[] = [];
    for (let i = 0; i < 45; i++) {
      entries.push(entry({ id: `m${i}` }));
      if (i % 5 === 0) entries.push(entry({ id: `r${i}`, direction: 'RECEIVED' }));
    }
    const missed = shown_entries(entries, 'MISSED');
    expect(missed).toHaveLength(30);
    expect(missed.map((e) => e.id)).toEqual(Array.from({ length: 30 }, (_, i) => `m${i}`));
    expect(shown_entries(entries, 'RECEIVED')).toHaveLength(9);
    expect(shown_entries(entries, 'DIALED')).toEqual([]);
  });

  // The noon of a fixed day, in the tests' pinned zone.
  const now = Date.UTC(2026, 5, 10, 10, 0, 0);
  it.each([
    [-20_000, 0, 'this minute'],
    [-59 * 60_000, 0, '59 minutes ago'],
    [-90 * 60_000, 0, '1 hour ago · 10:30 AM'],
    [-36 * 3600_000, 0, 'yesterday · 12:00 AM'],
    [-36 * 3600_000, 65, 'yesterday · 12:00 AM · 1:05'],
  ])('a call %d ms away of %d s reads %j', (offset, durationSec, text) => {
    expect(time_line(entry({ atMs: now + offset, durationSec }), now, 'en')).toBe(text);
  });

  it('rounds halves upward: 90 minutes ahead is 2 hours, 36 hours ahead 2 days', () => {
    expect(relative_time(now + 90 * 60_000, now, 'en')).toMatch(/^in 2 hours · /);
    expect(relative_time(now + 36 * 3600_000, now, 'en')).toMatch(/^in 2 days · /);
  });

  it.each([
    [{ kind: 'Store', detail: 'disk full' }, 'disk full'],
    [{ kind: 'Unavailable', detail: { kind: 'Store' } }, "Couldn't do that"],
    [{ kind: 'NoSuchPerson' }, "Couldn't do that"],
    ['core stack failed to start', 'core stack failed to start'],
    [null, "Couldn't do that"],
  ])('a failed load %j reads %j', (failure, text) => {
    expect(log_failure_text(failure)).toBe(text);
  });
});

describe('CallLogState', () => {
  it('loads, keeps rows on a failed load, and reloads when a call ends', async () => {
    let answer: unknown = [entry()];
    const core = fakeCore({ call_log: () => answer });
    const log = new CallLogState(core.call as Invoke, core.listen);
    const stop = log.start();
    await settle();
    expect(log.shown?.map((e) => e.id)).toEqual(['e1']);
    answer = new Failed({ kind: 'Store', detail: 'locked' });
    core.emit('call-state', { phase: 'active', key: key('a') });
    await settle();
    expect(core.names()).toEqual(['call_log']);
    core.emit('call-state', { phase: 'ended', key: key('a'), why: 'Call' });
    await settle();
    expect(log.failure).toBe('locked');
    expect(log.shown).toHaveLength(1);
    answer = [];
    core.emit('call-state', { phase: 'idle' });
    await settle();
    expect(log.failure).toBeNull();
    expect(log.shown).toEqual([]);
    stop();
    expect(core.handlers.get('call-state')?.size).toBe(0);
  });

  it('a failed first load shows no rows and no empty state', async () => {
    const core = fakeCore({ call_log: new Failed({ kind: 'Unavailable', detail: 'no stack' }) });
    const log = new CallLogState(core.call as Invoke, core.listen);
    log.start();
    await settle();
    expect(log.shown).toBeNull();
    expect(log.failure).toBe('no stack');
  });

  it('calls back contacts only, and shows a refused dial', async () => {
    const core = fakeCore({ call_dial: new Failed({ kind: 'Refused', detail: 'InACall' }) });
    const log = new CallLogState(core.call as Invoke, core.listen);
    await log.callBack(entry({ standing: 'Request' }));
    await log.callBack(entry({ standing: 'Blocked' }));
    expect(core.names()).toEqual([]);
    await log.callBack(entry());
    expect(core.sent).toEqual([['call_dial', { key: key('a') }]]);
    expect(log.failure).toBe('Call in progress');
  });

  it('removes the confirmed entry, ignoring a failure, and reloads', async () => {
    const core = fakeCore({ call_log: [], call_log_delete: new Failed('gone') });
    const log = new CallLogState(core.call as Invoke, core.listen);
    log.removing = entry({ id: 'x9' });
    await log.remove();
    expect(core.sent).toEqual([['call_log_delete', { id: 'x9' }], ['call_log', {}]]);
    expect(log.removing).toBeNull();
    expect(log.failure).toBeNull();
  });
});

function packed(width: number, height: number, seq = 1) {
  const bytes = new Uint8Array(20 + width * height * 1.5 + 8);
  const view = new DataView(bytes.buffer);
  view.setUint16(0, width, true);
  view.setUint16(2, height, true);
  view.setUint32(4, seq, true);
  return bytes;
}

describe('frames', () => {
  it.each([
    [0, 480],
    [640, 0],
    [639, 480],
    [640, 479],
  ])('refuses a %dx%d frame', (w, h) => {
    expect(() => decodeFrame(packed(w, h))).toThrow(`${w}x${h}`);
    const slot = new FrameSlot({ kind: 'cpu', draw() {} });
    slot.take(packed(w, h));
    expect(slot.latest).toBeNull();
  });

  it('draws each frame once and survives a draw that throws', () => {
    const drawn: number[] = [];
    const renderer: Renderer = {
      kind: 'cpu',
      draw(frame: DecodedFrame) {
        if (frame.sequence === 2) throw new Error('lost context');
        drawn.push(frame.sequence);
      },
    };
    const slot = new FrameSlot(renderer);
    let next: (() => void) | null = null;
    const stop = drawLoop([slot], (step) => (next = step));
    const refresh = () => (next as unknown as () => void)();
    slot.take(packed(4, 2, 1));
    refresh();
    refresh();
    slot.take(packed(4, 2, 2));
    refresh();
    slot.take(packed(4, 2, 3));
    refresh();
    expect(drawn).toEqual([1, 3]);
    stop();
    next = null;
    slot.take(packed(4, 2, 4));
    const last = next;
    expect(last).toBeNull();
  });
});
