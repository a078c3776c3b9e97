import { describe, expect, it } from 'vitest';

import type { Change } from '../chats/lines';
import { ChatListState, ChatsTabState, updated_heads } from '../chats/lists.svelte';
import type { Head } from '../chats/names';
import { visible_range } from '../chats/window';
import { line } from './chat_fixture';
import { codeHint, peopleFailureText } from '../people/codes';
import { contactRow, nearbyRow, PeopleState, type ContactView } from '../people/people.svelte';

// A stand-in core: answers by command name (a function may throw the
// failure), records every call, and delivers events to the subscribers.
function fakeCore(answers: Record<string, (args: unknown) => unknown>) {
  const calls: { name: string; args: unknown }[] = [];
  const handlers = new Map<string, Set<(payload: unknown) => void>>();
  const call = async <T,>(name: string, args?: unknown): Promise<T> => {
    calls.push({ name, args });
    const answer = answers[name];
    if (!answer) throw `Command ${name} not found`;
    return answer(args) as T;
  };
  const on = <T,>(name: string, handler: (payload: T) => void) => {
    const set = handlers.get(name) ?? new Set();
    handlers.set(name, set);
    const h = handler as (payload: unknown) => void;
    set.add(h);
    return () => set.delete(h);
  };
  return {
    calls,
    call,
    on,
    count: (name: string) => calls.filter((c) => c.name === name).length,
    emit: (name: string, payload: unknown) => handlers.get(name)?.forEach((h) => h(payload)),
    listeners: (name: string) => handlers.get(name)?.size ?? 0,
  };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

const key = (c: string) => c.repeat(64);
const head = (c: string, extra: Partial<Head> = {}): Head => ({
  key: key(c),
  name: `Person ${c}`,
  display: `${c.toUpperCase()}AAA-BBBB-CCCC-DDDD`,
  last: { kind: 'TEXT', text: 'hi' },
  unread: 0,
  standing: 'Contact',
  ...extra,
});

const change = (c: string, extra: Partial<Change> = {}): Change => ({
  key: key(c),
  changed: [],
  removed: [],
  unread: 0,
  news: false,
  timer: null,
  onScreen: false,
  ...extra,
});
// Heads a, b, c, newest first, their last lines at 30, 20 and 10 s.
const three = () =>
  ['a', 'b', 'c'].map((c, i) =>
    head(c, { last: line({ id: `${c}1`, text: `last of ${c}`, atMs: (3 - i) * 10_000, atUs: (3 - i) * 10_000_000 }) }),
  );

describe('ChatListState', () => {
  it('loads; a change of a listed conversation updates its head alone, any other reloads, until stopped', async () => {
    let heads = three();
    const core = fakeCore({
      chat_heads: () => heads,
      contacts: () => [{ key: key('a'), verified: true }, { key: key('b'), verified: false }],
    });
    const list = new ChatListState(core.call, core.on);
    const stop = list.start();
    await settle();
    expect(list.heads?.map((h) => h.key)).toEqual([key('a'), key('b'), key('c')]);
    expect([...list.verified_keys]).toEqual([key('a')]);
    expect(core.count('chat_heads')).toBe(1);

    // A text in c: c comes first with its preview and count; nothing asked.
    const text = line({ id: 'c2', text: 'new in c', atMs: 40_000, atUs: 40_000_000 });
    core.emit('chat-change', change('c', { changed: [text], unread: 1, news: true }));
    await settle();
    expect(core.calls.map((c) => c.name)).toEqual(['chat_heads', 'contacts']);
    expect(list.heads?.map((h) => [h.key, h.last.text, h.unread])).toEqual([
      [key('c'), 'new in c', 1],
      [key('a'), 'last of a', 0],
      [key('b'), 'last of b', 0],
    ]);

    // A conversation not listed yet: the list is asked for again.
    heads = [head('d'), ...three()];
    core.emit('chat-change', change('d', { changed: [line({ id: 'd1' })] }));
    await settle();
    expect(core.count('chat_heads')).toBe(2);
    expect(list.heads?.map((h) => h.key)).toEqual([key('d'), key('a'), key('b'), key('c')]);

    stop();
    expect(core.listeners('chat-change')).toBe(0);
  });

  it.each([
    ['an older line changed: order and preview stay', change('b', { changed: [line({ id: 'b0', atUs: 1 })] }), ['a', 'b', 'c'], 'last of b'],
    ['the last line changed in place', change('a', { changed: [line({ id: 'a1', text: 'edited', atUs: 30_000_000 })] }), ['a', 'b', 'c'], 'edited'],
    ['a newer line moves its head to the front', change('b', { changed: [line({ id: 'b2', text: 'b new', atUs: 99_000_000 })] }), ['b', 'a', 'c'], 'b new'],
    ['a line between the others takes its place', change('c', { changed: [line({ id: 'c2', text: 'c mid', atUs: 25_000_000 })] }), ['a', 'c', 'b'], 'c mid'],
    ['an equal time goes by the greater id', change('c', { changed: [line({ id: 'b9', text: 'c tie', atUs: 20_000_000 })] }), ['a', 'c', 'b'], 'c tie'],
  ])('%s', (_, event, order, preview) => {
    const next = updated_heads(three(), event);
    expect(next?.map((h) => h.key[0])).toEqual(order);
    expect(next?.find((h) => h.key === event.key)?.last.text).toBe(preview);
  });

  it.each([
    ['its last line removed', change('a', { removed: ['a1'] })],
    ['a conversation not listed', change('z', { changed: [line({ id: 'z1' })] })],
    ['a call line came, whose change holds 1 or 0 for the count', change('a', { changed: [line({ id: 'a2', kind: 'CALL', atUs: 99_000_000 })], unread: 1 })],
  ])('asks again when %s', (_, event) => {
    expect(updated_heads(three(), event)).toBeNull();
  });

  it('keeps the same list when a change alters nothing it shows', () => {
    const heads = three();
    expect(updated_heads(heads, change('a', { timer: { seconds: 30, version: 1 } }))).toBe(heads);
  });

  it('draws the rows near the view of a long list, the others as padding', () => {
    const keys = Array.from({ length: 1000 }, (_, i) => `k${i}`);
    // Unmeasured rows count 74 px: 400 px scrolled with 600 above and below.
    expect(visible_range(keys, new Map(), 400, 700, 600, 74)).toEqual({
      start: 0,
      end: 23,
      before: 0,
      after: 977 * 74,
    });
    const far = visible_range(keys, new Map([['k0', 100]]), 50_000, 700, 600, 74);
    expect(far.before).toBe(100 + (far.start - 1) * 74);
    expect(far.end - far.start).toBeLessThan(40);
    expect(far.before + far.after + (far.end - far.start) * 74).toBe(100 + 999 * 74);
  });

  it('keeps the rows and the ticks shown when a reload fails', async () => {
    let fail = false;
    const core = fakeCore({
      chat_heads: () => {
        if (fail) throw { kind: 'Unavailable', detail: 'ostrelid.db is a directory' };
        return [head('a')];
      },
      contacts: () => {
        if (fail) throw { kind: 'NoIdentity', detail: 'x' };
        return [{ key: key('a'), verified: true }];
      },
    });
    const list = new ChatListState(core.call, core.on);
    await list.reload_heads();
    fail = true;
    await list.reload_heads();
    expect(list.failure).toBe("Couldn't do that: ostrelid.db is a directory");
    expect(list.heads).toHaveLength(1);
    expect(list.verified_keys.has(key('a'))).toBe(true);
    fail = false;
    await list.reload_heads();
    expect(list.failure).toBeNull();
  });

  it('dials the row and shows a refusal as the dial failure text', async () => {
    const core = fakeCore({
      call_dial: () => {
        throw { kind: 'Refused', detail: 'Blocked' };
      },
    });
    const list = new ChatListState(core.call, core.on);
    await list.dial(head('a'));
    expect(core.calls).toEqual([{ name: 'call_dial', args: { key: key('a') } }]);
    expect(list.failure).toBe('Unblock them first to call');
  });

  it('reloads after the person dialog reports a change, not otherwise', async () => {
    const core = fakeCore({ chat_heads: () => [], contacts: () => [] });
    const list = new ChatListState(core.call, core.on);
    list.dialog_head = head('a');
    list.dialogClosed(false);
    list.dialog_head = head('a');
    list.dialogClosed(true);
    await settle();
    expect(list.dialog_head).toBeNull();
    expect(core.count('chat_heads')).toBe(1);
  });
});

describe('ChatsTabState', () => {
  it('opens a conversation in place and comes back to a new list', () => {
    const selected: (string | null)[] = [];
    const tab = new ChatsTabState((k) => selected.push(k));
    tab.open(head('a', { name: null, standing: 'Request' }));
    expect(tab.open_thread).toEqual({ key: key('a'), name: 'AAAA-BBBB-CCCC-DDDD', display: 'AAAA-BBBB-CCCC-DDDD', standing: 'Request' });
    tab.changed();
    expect(tab.list_generation).toBe(1);
    tab.back();
    expect(tab.open_thread).toBeNull();
    expect(tab.list_generation).toBe(2);
    expect(selected).toEqual([key('a'), null]);
  });
});

describe('codeHint', () => {
  const code52 = 'ABCD-'.repeat(13).slice(0, -1);
  it.each([
    ['', null],
    ['   ', null],
    ['ABCDE', { text: '5 of 52 so far.', alert: false }],
    ['ab-cd ef_gh', { text: '8 of 52 so far.', alert: false }],
    ['ЖЖЖ٣', { text: '4 of 52 so far.', alert: false }],
    [code52, null],
    [code52 + 'Z', { text: 'That is 53 characters; a code has 52.', alert: true }],
    ['qn://ABCDE', null],
    ['ABC/DEF', null],
  ])('%j gives %j', (text, hint) => {
    expect(codeHint(text)).toEqual(hint);
  });
});

describe('peopleFailureText', () => {
  it.each([
    [{ kind: 'NotALink' }, 'Those characters are not a valid code - check for a typo.'],
    [{ kind: 'ThatIsYou' }, 'This is you'],
    [{ kind: 'NoCode' }, 'No QR code could be read in that picture.'],
    [{ kind: 'NotAPicture' }, 'That file is not a picture.'],
    [{ kind: 'NotAnExport' }, 'That file is not a Ostrelid identity export'],
    [{ kind: 'WrongCode' }, 'That code does not open this file'],
    [{ kind: 'NotSaved', detail: 'disk full' }, "Couldn't do that: disk full"],
    [{ kind: 'NoIdentity', detail: 'vault damaged' }, 'Your identity could not be opened: vault damaged'],
    [{ kind: 'KeystoreSilent' }, "Couldn't do that"],
    [{ kind: 'toString' }, "Couldn't do that"],
    [{ detail: 'x' }, "Couldn't do that"],
    ['timeout', "Couldn't do that"],
  ])('%j reads %j', (failure, text) => {
    expect(peopleFailureText(failure)).toBe(text);
  });
});

describe('people rows', () => {
  const contact = (extra: Partial<ContactView>): ContactView => ({
    key: key('a'), display: 'AAAA-BBBB-CCCC-DDDD', name: 'Mira', verified: false, blocked: false, ...extra,
  });

  it.each([
    [contact({}), 'Mira', 'not_verified', 'Chat Mira', true],
    [contact({ verified: true }), 'Mira', 'verified', 'Chat Mira', true],
    [contact({ name: '' }), 'Unknown', 'not_verified', 'Chat AAAA-BBBB-CCCC-DDDD', true],
    [contact({ blocked: true, verified: true }), 'Mira', 'blocked', 'Chat Mira', false],
  ] as const)('contact %j', (c, title, tag, chatLabel, canCall) => {
    expect(contactRow(c)).toMatchObject({ title, tag, chatLabel, canCall });
  });

  it.each([
    [{ key: key('a'), display: 'AAAA-BBBB-CCCC-DDDD', name: 'Mira', blocked: false },
      { named: true, title: 'Mira', subtitle: 'AAAA-BBBB-CCCC-DDDD', dialogName: 'Mira', canCall: true, callLabel: 'Call Mira' }],
    [{ key: key('b'), display: 'BBBB-CCCC-DDDD-EEEE', name: null, blocked: false },
      { named: false, title: 'BBBB-CCCC-DDDD-EEEE', subtitle: 'tap the name to save them', dialogName: 'BBBB-CCCC-DDDD-EEEE', canCall: false }],
    [{ key: key('c'), display: 'CCCC-DDDD-EEEE-FFFF', name: 'Ola', blocked: true },
      { named: true, title: 'Ola', canCall: false }],
  ])('nearby %j', (peer, row) => {
    expect(nearbyRow(peer)).toMatchObject(row);
  });
});

describe('PeopleState', () => {
  const picture = (type: string, bytes = [1, 2, 3]) => new File([new Uint8Array(bytes)], 'x.png', { type });

  it('fetches both lists and replaces the nearby list with each change until stopped', async () => {
    const first = [{ key: key('a'), display: 'A', name: 'Mira', blocked: false }];
    const core = fakeCore({ contacts: () => [], nearby_list: () => first });
    const people = new PeopleState(core.call, core.on);
    const stop = people.start();
    await settle();
    expect(people.contacts).toEqual([]);
    expect(people.nearby).toEqual(first);
    const second = [{ key: key('b'), display: 'B', name: null, blocked: false }];
    core.emit('nearby-change', second);
    expect(people.nearby).toEqual(second);
    core.emit('nearby-change', []);
    expect(people.nearby).toEqual([]);
    stop();
    core.emit('nearby-change', first);
    expect(people.nearby).toEqual([]);
  });

  it('takes a link into the open form and adds nothing', () => {
    const core = fakeCore({});
    const people = new PeopleState(core.call, core.on);
    people.error = 'earlier';
    people.takeLink('qn://abcd');
    people.takeLink('');
    people.takeLink(null);
    expect(people).toMatchObject({ code: 'qn://abcd', formOpen: true, error: null });
    expect(core.calls).toEqual([]);
  });

  it('adds with both fields as typed, then empties them and fetches the contacts', async () => {
    const core = fakeCore({ add_contact: () => ({}), contacts: () => [] });
    const people = new PeopleState(core.call, core.on);
    people.code = '   ';
    expect(people.canAdd).toBe(false);
    await people.add();
    expect(core.calls).toEqual([]);
    people.code = ' qn://abcd-efgh ';
    people.name = ' Mira ';
    await people.add();
    expect(core.calls.map((c) => c.name)).toEqual(['add_contact', 'contacts']);
    expect(core.calls[0].args).toEqual({ link: ' qn://abcd-efgh ', name: ' Mira ' });
    expect(people).toMatchObject({ code: '', name: '', error: null });
  });

  it.each([
    [{ kind: 'NotALink' }, 'Those characters are not a valid code - check for a typo.'],
    [{ kind: 'ThatIsYou' }, 'This is you'],
  ])('shows a refused add (%j) and keeps the fields', async (failure, text) => {
    const core = fakeCore({ add_contact: () => { throw failure; } });
    const people = new PeopleState(core.call, core.on);
    people.code = 'ABCD';
    await people.add();
    expect(people.error).toBe(text);
    expect(people.code).toBe('ABCD');
  });

  it('reads a picture into the field, and shows a failed read', async () => {
    let answer: () => unknown = () => 'qn://from-the-picture';
    const core = fakeCore({ read_qr_image: () => answer() });
    const people = new PeopleState(core.call, core.on);
    await people.readPicture(picture('image/png', [137, 80, 78, 71]));
    expect(Array.from(core.calls[0].args as Uint8Array)).toEqual([137, 80, 78, 71]);
    expect(people).toMatchObject({ code: 'qn://from-the-picture', formOpen: true, error: null });
    answer = () => {
      throw { kind: 'NoCode' };
    };
    await people.readPicture(picture('image/png'));
    expect(people.error).toBe('No QR code could be read in that picture.');
    expect(people.code).toBe('qn://from-the-picture');
  });

  it('a drop of a non-picture only removes the highlight; a picture dropped or pasted is read', async () => {
    const core = fakeCore({ read_qr_image: () => 'qn://dropped' });
    const people = new PeopleState(core.call, core.on);
    people.dragging = true;
    people.drop([picture('text/plain')]);
    await settle();
    expect(people).toMatchObject({ dragging: false, formOpen: false, code: '' });
    expect(core.calls).toEqual([]);

    expect(people.paste([])).toBe(false);
    expect(people.paste(null)).toBe(false);
    expect(core.calls).toEqual([]);

    people.drop([picture('text/plain'), picture('image/png')]);
    await settle();
    expect(people.code).toBe('qn://dropped');
    expect(people.paste([picture('image/jpeg')])).toBe(true);
    await settle();
    expect(core.count('read_qr_image')).toBe(2);
  });

  it('calls a contact or a nearby peer and shows a refusal', async () => {
    const core = fakeCore({
      call_dial: () => {
        throw { kind: 'Refused', detail: 'InACall' };
      },
      call_nearby: () => {
        throw { kind: 'Refused', detail: 'NoSuchPerson' };
      },
    });
    const people = new PeopleState(core.call, core.on);
    await people.dialContact(key('a'));
    expect(people.error).toBe('Call in progress');
    await people.callPeer(key('b'));
    expect(people.error).toBe("Couldn't do that");
    expect(core.calls).toEqual([
      { name: 'call_dial', args: { key: key('a') } },
      { name: 'call_nearby', args: { key: key('b') } },
    ]);
  });

  it('fetches again what a person dialog changed', async () => {
    const core = fakeCore({ contacts: () => [], nearby_list: () => [] });
    const people = new PeopleState(core.call, core.on);
    people.contactDialog = { key: key('a'), display: 'A', name: '', verified: false, blocked: false };
    people.dialogClosed(true);
    await settle();
    expect(core.calls.map((c) => c.name)).toEqual(['contacts']);
    people.nearbyDialog = { key: key('b'), display: 'B', name: null, blocked: false };
    people.dialogClosed(true);
    await settle();
    expect(core.calls.map((c) => c.name)).toEqual(['contacts', 'contacts', 'nearby_list']);
    people.nearbyDialog = { key: key('b'), display: 'B', name: null, blocked: false };
    people.dialogClosed(false);
    await settle();
    expect(core.calls).toHaveLength(3);
    expect(people.nearbyDialog).toBeNull();
  });
});
