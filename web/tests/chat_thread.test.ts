import { afterEach, describe, expect, it, vi } from 'vitest';

import { line_micros, merge_lines, prepend_older, type Change, type ChatLine } from '../chats/lines';
import { drop_early, open_early, send_problem_text, ThreadState, type Deps, type Hooks, type Standing } from '../chats/thread.svelte';
import { deferred, Failed, fakeCore, line, lines, settle } from './chat_fixture';

const ids = (list: { id: string }[]) => list.map((l) => l.id).join(' ');

describe('merge_lines', () => {
  const base = [
    line({ id: 'a', atUs: 10 }),
    line({ id: 'b', atUs: 20 }),
    line({ id: 'c', atUs: 30 }),
  ];
  it.each([
    ['drops removed lines', [], ['b', 'zz'], true, 'a c'],
    ['replaces a known line in place, its time changed', [line({ id: 'a', atUs: 99, text: 'x' })], [], true, 'a b c'],
    ['puts a new line of the last line\'s time after it', [line({ id: 'd', atUs: 30 })], [], true, 'a b c d'],
    ['inserts a new line at its time', [line({ id: 'd', atUs: 25 })], [], true, 'a b d c'],
    ['orders a line without atUs by atMs', [line({ id: 'd', atUs: 0, atMs: 0.015 })], [], true, 'a d b c'],
    ['keeps arrival order among equal times', [line({ id: 'd', atUs: 20 }), line({ id: 'e', atUs: 20 })], [], true,
      'a b d e c'],
    ['puts an older line first once the start is reached', [line({ id: 'z', atUs: 5 })], [], true, 'z a b c'],
    ['leaves an older line for its page while pages remain', [line({ id: 'z', atUs: 5 })], [], false, 'a b c'],
    ['still takes a new line while pages remain', [line({ id: 'd', atUs: 31 })], [], false, 'a b c d'],
    ['removes, then takes the changes', [line({ id: 'b', atUs: 20 })], ['b'], true, 'a b c'],
  ])('%s', (_, changed, removed, reached, expected) => {
    const merged = merge_lines(base, changed, removed, reached);
    expect(ids(merged)).toBe(expected);
    expect(ids(base)).toBe('a b c');
  });

  it('keeps the replaced line\'s new content', () => {
    expect(merge_lines(base, [line({ id: 'b', atUs: 20, status: 'READ' })], [])[1].status).toBe('READ');
  });

  it('orders by atUs, else atMs in microseconds', () => {
    expect(line_micros({ atUs: 5, atMs: 9 })).toBe(5);
    expect(line_micros({ atUs: 0, atMs: 9 })).toBe(9000);
  });
});

describe('prepend_older', () => {
  it('puts the page first and drops lines already loaded', () => {
    const current = lines(3, 6);
    expect(ids(prepend_older(current, lines(1, 5)))).toBe('L1 L2 L3 L4 L5');
    expect(ids(prepend_older(current, []))).toBe('L3 L4 L5');
  });
});

describe('send_problem_text', () => {
  it.each([
    ['NotRegistered', 'They are not registered right now - their app needs to be opened once'],
    ['NotTheirKey', "Couldn't do that"],
    [null, null],
    ['Other', null],
  ])('%s', (problem, text) => {
    expect(send_problem_text(problem)).toBe(text);
  });
});

const KEY = 'ab'.repeat(32);

function change(fields: Partial<Change>): Change {
  return { key: KEY, changed: [], removed: [], unread: 0, news: false, timer: null, onScreen: true, ...fields };
}

// A view's state on a stand-in core.
function open(
  answers: Record<string, unknown>,
  opts: { standing?: Standing; security?: boolean; hooks?: Hooks; early?: string; stale?: boolean } = {},
) {
  const core = fakeCore({
    chat_timer: { seconds: 0, version: 0 },
    contacts: [],
    chat_open: [],
    chat_close: null,
    secure_window: null,
    ...answers,
  });
  const dropped: string[][] = [];
  const deps: Partial<Deps> = {
    call: core.call,
    listen: core.listen,
    screen_security: () => opts.security ?? false,
    now: () => 5000,
    drop_media: (_key, list) => void dropped.push([...list]),
    dial: (key) => core.call('call_dial', { key }),
  };
  const thread = new ThreadState(KEY, opts.standing ?? 'Contact', opts.hooks ?? {}, deps);
  if (opts.early) open_early(opts.early, core.call, () => opts.security ?? false, core.listen);
  const start = () => thread.start();
  // Two turns on: past the turn after the page was asked for.
  if (opts.stale) setTimeout(() => setTimeout(start, 0), 0);
  else start();
  return { thread, core, dropped };
}

afterEach(() => {
  vi.useRealTimers();
});

describe('ThreadState: opening and closing', () => {
  it('starts everything at once and takes the answers', async () => {
    const scrolled: string[] = [];
    const { thread, core } = open(
      {
        chat_timer: { seconds: 30, version: 2 },
        contacts: [{ key: 'cd'.repeat(32), verified: true }, { key: KEY, verified: true }],
        chat_open: lines(0, 3),
      },
      { hooks: { scroll_to_newest: () => scrolled.push('newest') } },
    );
    expect(core.names()).toEqual(['chat_timer', 'contacts', 'chat_open', 'secure_window']);
    expect(core.sent[2][1]).toEqual({ key: KEY });
    await settle();
    expect(ids(thread.lines)).toBe('L0 L1 L2');
    expect(thread.reached_start).toBe(true);
    expect(thread.verified).toBe(true);
    expect(thread.timer).toEqual({ seconds: 30, version: 2 });
    expect(scrolled).toEqual(['newest']);
    expect(core.handlers.get('chat-change')?.size).toBe(1);
    thread.stop();
    await settle();
    expect(core.handlers.get('chat-change')?.size).toBe(0);
    expect(core.names().slice(-2)).toEqual(['secure_window', 'chat_close']);
  });

  // The core has one conversation on screen: a close that lands after the
  // next open would leave that one unseen, its receipts unsent. The window's
  // protection, never answered here, holds up neither.
  it.each([
    ['another conversation picked', true],
    ['the next view made as this one goes', false],
  ])('opens the next conversation only once this one has closed: %s', async (_, picked) => {
    const closed = deferred<null>();
    const { thread, core } = open({
      chat_open: (args: { key: string }) => (args.key === KEY ? lines(0, 2) : lines(5, 7)),
      chat_close: closed,
      secure_window: deferred<null>(),
    });
    await settle();
    const other = 'cd'.repeat(32);
    const next = new ThreadState(other, 'Contact', {}, { call: core.call, listen: core.listen, screen_security: () => false, now: () => 5000 });
    if (picked) {
      const before = core.sent.length;
      open_early(other, core.call, () => false, core.listen);
      next.start();
      thread.stop();
      // What the view sends as it starts, sent as it is picked: in the
      // order the view sends it, the open last.
      await settle();
      expect(core.names().slice(before)).toEqual(['secure_window', 'chat_close', 'chat_timer', 'contacts', 'secure_window']);
    } else {
      thread.stop();
      next.start();
    }
    const order = () => core.sent.filter(([n]) => n === 'chat_open' || n === 'chat_close').map(([n, a]) => `${n} ${a.key ?? ''}`.trim());
    await settle();
    expect(order()).toEqual([`chat_open ${KEY}`, 'chat_close']);
    closed.resolve(null);
    await settle();
    expect(order()).toEqual([`chat_open ${KEY}`, 'chat_close', `chat_open ${other}`]);
    expect(ids(next.lines)).toBe('L5 L6');
    next.stop();
    await settle();
  });

  // The page asked for as the row was clicked is the view's own until the
  // turn after it was asked for: a later view asks anew.
  it.each([
    ['its own key, in the same turn', KEY, false, [KEY]],
    ['another key', 'cd'.repeat(32), false, ['cd'.repeat(32), KEY]],
    ['its own key, made later', KEY, true, [KEY, KEY]],
  ])('takes a page asked for early: %s', async (_, early, stale, opened) => {
    const { thread, core } = open(
      { chat_open: (args: { key: string }) => (args.key === KEY ? lines(0, 2) : lines(5, 9)) },
      { early, stale },
    );
    await new Promise((resolve) => setTimeout(resolve, 0));
    await settle();
    expect(core.sent.filter(([n]) => n === 'chat_open').map(([, a]) => a.key)).toEqual(opened);
    expect(ids(thread.lines)).toBe('L0 L1');
  });

  // The view is built while the core makes the page: what changed after
  // the page was read and before the view listens is not lost.
  it('takes the changes that came between the pick and the view', async () => {
    const page = deferred<ChatLine[]>();
    const core = fakeCore({ chat_timer: { seconds: 0, version: 0 }, contacts: [], chat_open: page, chat_close: null, secure_window: null });
    await open_early(KEY, core.call, () => false, core.listen);
    core.emit('chat-change', change({ changed: lines(2, 3), news: true }));
    core.emit('chat-change', change({ key: 'cd'.repeat(32), changed: lines(7, 8) }));
    const thread = new ThreadState(KEY, 'Contact', {}, { call: core.call, listen: core.listen, screen_security: () => false, now: () => 5000 });
    thread.start();
    page.resolve(lines(0, 2));
    await settle();
    expect(ids(thread.lines)).toBe('L0 L1 L2');
    // The view took what the pick asked for and asked nothing again.
    expect(core.names().filter((n) => n === 'chat_open' || n === 'chat_timer' || n === 'contacts').sort()).toEqual(['chat_open', 'chat_timer', 'contacts']);
    expect(core.handlers.get('chat-change')?.size).toBe(1);
    thread.stop();
    await settle();
  });

  // Another pane chosen before the picked view was built: the conversation
  // must not stay on the core's screen (receipts sent, unread not counted).
  it.each([
    ['after its page was asked for', false, ['chat_open', 'secure_window', 'secure_window', 'chat_close']],
    ['while the close before it is on its way', true, ['secure_window', 'chat_close', 'secure_window']],
  ])('a pick not shown leaves the core\'s screen: %s', async (_, closing, sent) => {
    const closed = deferred<null>();
    const core = fakeCore({ chat_timer: { seconds: 0, version: 0 }, contacts: [], chat_open: [], chat_close: closed, secure_window: null });
    const before = new ThreadState('cd'.repeat(32), 'Contact', {}, { call: core.call, listen: core.listen, screen_security: () => false, now: () => 5000 });
    before.start();
    if (!closing) {
      before.stop();
      closed.resolve(null);
      await settle();
    }
    const from = core.sent.length;
    open_early(KEY, core.call, () => false, core.listen);
    drop_early(KEY);
    closed.resolve(null);
    await settle();
    expect(core.names().slice(from).filter((n) => n === 'chat_open' || n === 'chat_close' || n === 'secure_window')).toEqual(sent);
    expect(core.sent.filter(([n, a]) => n === 'chat_open' && a.key === KEY)).toHaveLength(closing ? 0 : 1);
    before.stop();
    expect(core.handlers.get('chat-change')?.size ?? 0).toBe(0);
  });

  it('shows a failed open in the alert and keeps working', async () => {
    const { thread } = open({ chat_open: new Failed({ kind: 'Unavailable', detail: 'no core' }), contacts: new Failed('x') });
    await settle();
    expect(thread.alert).toBe("Couldn't do that: no core");
    expect(thread.lines).toEqual([]);
    expect(thread.verified).toBe(false);
  });

  it('ignores events of other conversations', async () => {
    const { thread, core } = open({ chat_open: lines(0, 2) });
    await settle();
    core.emit('chat-change', change({ key: 'cd'.repeat(32), changed: lines(5, 6), timer: { seconds: 60, version: 1 } }));
    expect(ids(thread.lines)).toBe('L0 L1');
    expect(thread.timer.seconds).toBe(0);
  });

  // Fault: the page replaced what came before it.
  it('merges events that came before the first page into it', async () => {
    const page = deferred<unknown>();
    const { thread, core } = open({ chat_open: page });
    core.emit('chat-change', change({ changed: lines(100, 101), news: true }));
    core.emit('chat-change', change({ removed: ['L5'] }));
    core.emit('chat-change', change({ changed: [line({ id: 'L2', atUs: 2_000_000, status: 'READ' })] }));
    page.resolve(lines(0, 100));
    await settle();
    expect(thread.lines).toHaveLength(100);
    expect(thread.lines.at(-1)!.id).toBe('L100');
    expect(thread.lines.some((l) => l.id === 'L5')).toBe(false);
    expect(thread.lines[2].status).toBe('READ');
    expect(thread.reached_start).toBe(false);
  });

  it('applies changes: removed media, change times, my transfers polled, timer, scrolling on news', async () => {
    const scrolled: string[] = [];
    const { thread, core, dropped } = open(
      { chat_open: lines(0, 3), chat_transfer_shown: 'moving' },
      { hooks: { scroll_to_newest: () => scrolled.push('newest') } },
    );
    await settle();
    const mine = line({ id: 'P', kind: 'IMAGE', mine: true, progress: 0.5, atUs: 9e6 });
    core.emit('chat-change', change({ changed: [mine], removed: ['L1'], timer: { seconds: 60, version: 3 } }));
    await settle();
    expect(ids(thread.lines)).toBe('L0 L2 P');
    expect(dropped).toEqual([['L1']]);
    expect(thread.last_change_at.get('P')).toBe(5000);
    expect(thread.my_transfer_state.get('P')).toBe('moving');
    expect(thread.timer.seconds).toBe(60);
    expect(scrolled).toEqual(['newest']);
    core.emit('chat-change', change({ changed: lines(20, 21), news: true }));
    expect(scrolled).toEqual(['newest', 'newest']);
  });
});

describe('ThreadState: paging', () => {
  it('with exactly 100 lines asks once more, gets nothing and stops', async () => {
    const prepends: number[] = [];
    const { thread, core } = open(
      { chat_open: lines(1, 101), chat_older: [] },
      { hooks: { before_prepend: () => prepends.push(thread.lines.length) } },
    );
    await settle();
    expect(thread.reached_start).toBe(false);
    expect(await thread.load_older()).toBe(false);
    expect(core.sent.filter(([n]) => n === 'chat_older')).toEqual([['chat_older', { key: KEY, before: 1_000_000 }]]);
    expect(thread.reached_start).toBe(true);
    expect(await thread.load_older()).toBe(false);
    expect(core.names().filter((n) => n === 'chat_older')).toHaveLength(1);
    expect(prepends).toEqual([100]);
  });

  it('with 99 lines never asks', async () => {
    const { thread, core } = open({ chat_open: lines(1, 100) });
    await settle();
    expect(await thread.load_older()).toBe(false);
    expect(core.names()).not.toContain('chat_older');
  });

  it('pages 250 lines to the start, by the first line\'s time, atMs when atUs is 0', async () => {
    const all = lines(0, 250);
    all[150] = { ...all[150], atUs: 0 };
    const older = (args: Record<string, unknown>) => {
      const before = args.before as number;
      const earlier = all.filter((l) => line_micros(l) < before);
      return earlier.slice(-100);
    };
    const { thread, core } = open({ chat_open: all.slice(150), chat_older: older });
    await settle();
    while (await thread.load_older());
    expect(ids(thread.lines)).toBe(ids(all));
    expect(core.sent.filter(([n]) => n === 'chat_older').map(([, a]) => a.before)).toEqual([150_000_000, 50_000_000]);
    expect(thread.reached_start).toBe(true);
  });

  // Fault: an old line's change made the next page skip the lines between.
  it('leaves a changed line older than the loaded ones to its page', async () => {
    const { thread, core } = open({ chat_open: lines(100, 200), chat_older: (a: Record<string, unknown>) => {
      expect(a.before).toBe(100_000_000);
      return lines(0, 100).map((l) => (l.id === 'L3' ? { ...l, status: 'SENT' } : l));
    } });
    await settle();
    core.emit('chat-change', change({ changed: [line({ id: 'L3', mine: true, atUs: 3_000_000, status: 'SENDING' })] }));
    expect(thread.lines[0].id).toBe('L100');
    await thread.load_older();
    expect(ids(thread.lines)).toBe(ids(lines(0, 200)));
  });

  it('changes nothing when a page fails', async () => {
    const { thread } = open({ chat_open: lines(0, 100), chat_older: new Failed({ kind: 'Store', detail: 'x' }) });
    await settle();
    expect(await thread.load_older()).toBe(false);
    expect(thread.lines).toHaveLength(100);
    expect(thread.reached_start).toBe(false);
    expect(thread.alert).toBeNull();
  });
});

describe('ThreadState: sending text', () => {
  it('sends the text as typed and merges the outcome; a problem shows', async () => {
    const changed: string[] = [];
    const sentLine = line({ id: 'S', mine: true, status: 'SENDING', atUs: 9e9, text: '  hi\nthere ' });
    const { thread, core } = open(
      { chat_open: lines(0, 2), chat_send: { lines: [sentLine], problem: 'NotRegistered' } },
      { hooks: { onchanged: () => changed.push('x') } },
    );
    await settle();
    thread.alert = 'old';
    thread.composer_text = '  hi\nthere ';
    const sending = thread.send_text();
    expect(thread.composer_text).toBe('');
    expect(thread.alert).toBeNull();
    await sending;
    expect(core.sent.find(([n]) => n === 'chat_send')).toEqual(['chat_send', { key: KEY, text: '  hi\nthere ' }]);
    expect(ids(thread.lines)).toBe('L0 L1 S');
    expect(thread.alert).toBe('They are not registered right now - their app needs to be opened once');
    expect(changed).toEqual(['x']);
  });

  it('sends nothing for blanks and line breaks', async () => {
    const { thread, core } = open({});
    thread.composer_text = ' \n\t ';
    await thread.send_text();
    expect(core.names()).not.toContain('chat_send');
    expect(thread.composer_text).toBe(' \n\t ');
  });

  // Fault: a failed send wiped what was typed meanwhile.
  it.each([
    ['', 'first'],
    ['second', 'first\nsecond'],
  ])('a failed send with %j typed meanwhile leaves %j', async (meanwhile, left) => {
    const answer = deferred<unknown>();
    const { thread } = open({ chat_send: answer });
    thread.composer_text = 'first';
    const sending = thread.send_text();
    thread.composer_text = meanwhile;
    answer.resolve(new Failed({ kind: 'NotAContact' }));
    await sending;
    expect(thread.composer_text).toBe(left);
    expect(thread.alert).toMatch(/^Not in your contacts/);
  });
});

describe('ThreadState: window protection', () => {
  const secure = (core: ReturnType<typeof fakeCore>) =>
    core.sent.filter(([n]) => n === 'secure_window' || n === 'chat_close').map(([n, a]) => (n === 'chat_close' ? 'close' : a.on));

  it('follows the timer and disappearing lines, and is off again on leaving', async () => {
    const { thread, core } = open({ chat_open: lines(0, 2) });
    await settle();
    core.emit('chat-change', change({ timer: { seconds: 30, version: 1 } }));
    core.emit('chat-change', change({ changed: [line({ id: 'T', atUs: 9e9, ttlSec: 30 })] }));
    core.emit('chat-change', change({ timer: { seconds: 0, version: 2 } }));
    core.emit('chat-change', change({ removed: ['T'] }));
    thread.stop();
    await settle();
    expect(secure(core)).toEqual([false, true, false, false, 'close']);
  });

  it('keeps the user\'s own screen security on throughout', async () => {
    const { thread, core } = open({ chat_open: lines(0, 2, { ttlSec: 60 }) }, { security: true });
    await settle();
    core.emit('chat-change', change({ removed: ['L0', 'L1'] }));
    thread.stop();
    await settle();
    expect(secure(core)).toEqual([true, true, 'close']);
  });
});

describe('ThreadState: transfers, calls and notices', () => {
  it('polls my unfinished photos and files one by one, and skips a tick while a poll runs', async () => {
    vi.useFakeTimers();
    const answers: Record<string, ReturnType<typeof deferred<unknown>>> = {};
    const { thread, core } = open({
      chat_open: [
        line({ id: 'P', kind: 'IMAGE', mine: true, progress: 0.2, atUs: 1 }),
        line({ id: 'F', kind: 'FILE', mine: true, progress: 1, imagePath: '/f', atUs: 2 }),
        line({ id: 'T', kind: 'FILE', mine: false, progress: 0.5, atUs: 3 }),
        line({ id: 'Q', kind: 'FILE', mine: true, progress: 0, atUs: 4 }),
      ],
      chat_transfer_shown: (a: Record<string, unknown>) => (answers[a.id as string] = deferred()),
    });
    await vi.advanceTimersByTimeAsync(0);
    const asked = () => core.sent.filter(([n]) => n === 'chat_transfer_shown').map(([, a]) => a.id);
    expect(asked()).toEqual(['P']);
    await vi.advanceTimersByTimeAsync(3000);
    expect(asked()).toEqual(['P']);
    answers.P.resolve('waitingDirect');
    await vi.advanceTimersByTimeAsync(0);
    expect(asked()).toEqual(['P', 'Q']);
    answers.Q.resolve(new Failed('x'));
    await vi.advanceTimersByTimeAsync(0);
    expect(thread.my_transfer_state.get('P')).toBe('waitingDirect');
    expect(thread.my_transfer_state.has('Q')).toBe(false);
    await vi.advanceTimersByTimeAsync(3000);
    expect(asked()).toEqual(['P', 'Q', 'P']);
    thread.stop();
  });

  it('shows a dial failure in the alert', async () => {
    const { thread, core } = open({ call_dial: new Failed({ kind: 'Refused', detail: 'InACall' }) });
    thread.call_peer();
    await settle();
    expect(core.sent.find(([n]) => n === 'call_dial')).toEqual(['call_dial', { key: KEY }]);
    expect(thread.alert).toBe('Call in progress');
  });

  it('clears a notice after 4 s unless another replaced it', async () => {
    vi.useFakeTimers();
    const { thread } = open({});
    thread.show_toast('one');
    await vi.advanceTimersByTimeAsync(3000);
    thread.show_toast('two');
    await vi.advanceTimersByTimeAsync(1500);
    expect(thread.toast).toBe('two');
    await vi.advanceTimersByTimeAsync(2500);
    expect(thread.toast).toBeNull();
    thread.stop();
  });

  it('becomes a contact view once accepted or unblocked', () => {
    const { thread } = open({}, { standing: 'Request' });
    expect(thread.effective_standing).toBe('Request');
    thread.accepted = true;
    expect(thread.effective_standing).toBe('Contact');
  });
});
