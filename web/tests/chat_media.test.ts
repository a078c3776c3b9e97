import { describe, expect, it } from 'vitest';

import {
  MediaCache,
  NearWatch,
  open_stored,
  parse_place,
  photo_placeholder_text,
  place_text,
  transfer_state,
  transfer_text,
  type Shown,
} from '../chats/media';
import { line } from './chat_fixture';

describe('places', () => {
  it.each([
    ['48.8583701,2.2944813', '48.85837, 2.29448'],
    ['48.1,11.5', '48.10000, 11.50000'],
    [' -33.9 , 151.2 ,extra', '-33.90000, 151.20000'],
    ['90,-180', '90.00000, -180.00000'],
    ['91,10', null],
    ['10,180.5', null],
    [',', null],
    ['48.1,', null],
    ['', null],
    ['48.1', null],
    ['1e2,3', null],
    ['0x10,3', null],
    ['Infinity,3', null],
    ['abc,def', null],
  ])('parse_place(%j)', (text, shown) => {
    const place = parse_place(text);
    expect(place ? place_text(place) : null).toBe(shown);
  });
});

describe('photo placeholders', () => {
  it.each([
    [true, 'FAILED', '📷 Photo - not sent'],
    [false, 'FAILED', "📷 Photo - didn't arrive"],
    [true, 'SENDING', 'Sending photo…'],
    [false, 'SENT', 'Receiving photo…'],
  ])('mine %s, %s', (mine, status, text) => {
    expect(photo_placeholder_text({ mine, status })).toBe(text);
  });
});

describe('transfers', () => {
  const now = 1_000_000;
  const view = (polled: [string, Shown | null][] = [], changed: [string, number][] = []) => ({
    my_transfer_state: new Map(polled),
    last_change_at: new Map(changed),
    now_ms: now,
  });
  it.each([
    ['a text line', line({ kind: 'TEXT', progress: 0 }), view(), null],
    ['my finished file, last poll said waitingDirect', line({ kind: 'FILE', mine: true, progress: 1, imagePath: '/f' }),
      view([['a', 'waitingDirect']]), null],
    ['their finished photo with its file', line({ kind: 'IMAGE', progress: 1, imagePath: '/p' }), view(), null],
    ['their failed unfinished file', line({ kind: 'FILE', progress: 0.3, status: 'FAILED' }), view(), null],
    ['my photo polled moving', line({ kind: 'IMAGE', mine: true, progress: 0.42 }), view([['a', 'moving']]), 'moving'],
    ['my photo polled failed', line({ kind: 'IMAGE', mine: true, progress: 0.42, status: 'SENDING' }),
      view([['a', 'failed']]), null],
    ['my photo polled nothing', line({ kind: 'IMAGE', mine: true, progress: 0.42, status: 'SENDING' }),
      view([['a', null]]), null],
    ['my file sending, not polled', line({ kind: 'FILE', mine: true, progress: 0.1, status: 'SENDING' }), view(), 'moving'],
    ['my file failed, not polled', line({ kind: 'FILE', mine: true, progress: 0.1, status: 'FAILED' }), view(), 'paused'],
    ['my file sent, not polled', line({ kind: 'FILE', mine: true, progress: 0.1, status: 'SENT' }), view(), null],
    ['their photo changed 14 s ago', line({ kind: 'IMAGE', progress: 0.5 }), view([], [['a', now - 14999]]), 'moving'],
    ['their photo changed 20 s ago', line({ kind: 'IMAGE', progress: 0.42 }), view([], [['a', now - 20000]]), 'paused'],
    ['their photo never changed here', line({ kind: 'IMAGE', progress: 0.42 }), view(), 'paused'],
  ])('%s', (_, l, v, state) => {
    expect(transfer_state(l, v)).toBe(state);
  });

  it.each([
    [true, 0.42, 'moving', '42%'],
    [true, 0.999, 'paused', '99%'],
    [false, 0.42, 'moving', '42%'],
    [false, 0.42, 'paused', 'paused at 42% · resumes automatically'],
    [true, 0, 'connectingDirect', 'connecting directly – files over 1 MB travel phone to phone only'],
    [true, 0, 'waitingDirect', 'waiting for a direct connection – files over 1 MB travel phone to phone only'],
    [true, 0, 'directOff', 'waiting – files over 1 MB travel phone to phone only, which Always relay calls turns off'],
    [true, 0.3, 'stopped', 'deleted by the recipient'],
  ] as const)('transfer_text mine %s at %d, %s', (mine, progress, state, text) => {
    expect(transfer_text({ mine, progress }, state)).toBe(text);
  });
});

describe('open_stored', () => {
  it.each([
    ['Opened', []],
    ['SavedInstead', ['Saved to Downloads']],
    ['NoApp', ['No app on this computer opens that file']],
    [{ kind: 'Unreadable' }, ['That file could not be read']],
  ])('answer %j', async (answer, shown) => {
    const messages: string[] = [];
    const sent: unknown[] = [];
    const call = (async (name: string, args: unknown) => {
      sent.push([name, args]);
      if (typeof answer !== 'string') throw answer;
      return answer;
    }) as never;
    await open_stored('k', line({ id: 'f1', kind: 'FILE', imagePath: '/x', progress: 1 }), (t) => messages.push(t), call);
    expect(sent).toEqual([['chat_file_open', { key: 'k', id: 'f1' }]]);
    expect(messages).toEqual(shown);
  });

  it('asks nothing for a file that has not arrived', async () => {
    let asked = false;
    const call = (async () => void (asked = true)) as never;
    await open_stored('k', line({ kind: 'FILE', imagePath: null, progress: 1 }), () => {}, call);
    await open_stored('k', line({ kind: 'FILE', imagePath: '/x', progress: 0.5 }), () => {}, call);
    expect(asked).toBe(false);
  });
});

// A cache over a stand-in URL API that records what it made and revoked.
function cache(limit: number, fail: Set<string> = new Set()) {
  const fetched: string[] = [];
  const live = new Set<string>();
  const revoked: string[] = [];
  const types: string[] = [];
  let n = 0;
  const media = new MediaCache(
    async (key, id) => {
      fetched.push(`${key}/${id}`);
      if (fail.has(id)) throw { kind: 'Unreadable' };
      return new Uint8Array(Number(id.split('-')[1] ?? 10));
    },
    {
      create: (blob) => {
        types.push(blob.type);
        const url = `blob:${++n}`;
        live.add(url);
        return url;
      },
      revoke: (url) => {
        expect(live.has(url), url).toBe(true);
        live.delete(url);
        revoked.push(url);
      },
    },
    limit,
  );
  return { media, fetched, live, revoked, types };
}

const photo = (id: string, path = `/p/${id}`) => line({ id, kind: 'IMAGE', imagePath: path, progress: 1 });

describe('MediaCache', () => {
  it('fetches a file once per page, types it by kind, and never retries a failure', async () => {
    const c = cache(1000, new Set(['bad-5']));
    const a = c.media.lease('k', photo('p-10'))!;
    const b = c.media.lease('k', photo('p-10'))!;
    expect(await a.url).toBe('blob:1');
    expect(await b.url).toBe('blob:1');
    const voice = line({ id: 'v-10', kind: 'FILE', text: 'voice-20260301-120000.m4a', imagePath: '/v', progress: 1 });
    expect(await c.media.lease('k', voice)!.url).toBe('blob:2');
    expect(c.types).toEqual(['image/jpeg', 'audio/mp4']);
    expect(await c.media.lease('k', photo('bad-5'))!.url).toBeNull();
    expect(await c.media.lease('k', photo('bad-5'))!.url).toBeNull();
    expect(c.fetched).toEqual(['k/p-10', 'k/v-10', 'k/bad-5']);
    expect(c.media.lease('k', line({ id: 'x', kind: 'IMAGE', imagePath: '/x', progress: 0.5 }))).toBeNull();
    expect(c.media.lease('k', line({ id: 'x', kind: 'IMAGE', imagePath: '', progress: 1 }))).toBeNull();
  });

  it('keeps its bytes under the bound, least recently used first, never a shown one', async () => {
    const c = cache(250);
    const held = c.media.lease('k', photo('a-100'))!;
    await held.url;
    for (const id of ['b-100', 'c-100']) {
      const lease = c.media.lease('k', photo(id))!;
      await lease.url;
      lease.release();
    }
    // 300 bytes: the oldest unheld one (b) goes, the shown one (a) stays.
    expect(c.revoked).toEqual(['blob:2']);
    expect(c.media.bytes).toBe(200);
    // c was used again after a, but a is held: c goes for d.
    c.media.lease('k', photo('c-100'))!.release();
    const d = c.media.lease('k', photo('d-100'))!;
    await d.url;
    d.release();
    expect(c.revoked).toEqual(['blob:2', 'blob:3']);
    // Released, a is the least recently used and goes for e.
    held.release();
    expect(c.revoked).toHaveLength(2);
    await c.media.lease('k', photo('e-100'))!.url;
    expect(c.revoked).toEqual(['blob:2', 'blob:3', 'blob:1']);
    expect([...c.live]).toEqual(['blob:4', 'blob:5']);
    expect(c.media.bytes).toBe(200);
    // An evicted file is fetched again when it is shown again.
    await c.media.lease('k', photo('b-100'))!.url;
    expect(c.fetched.filter((f) => f === 'k/b-100')).toHaveLength(2);
  });

  it('drops and revokes the entries of removed lines at once, also while pending', async () => {
    const c = cache(10_000);
    await c.media.lease('k', photo('a-10'))!.url;
    await c.media.lease('other', photo('a-10', '/o/a'))!.url;
    const pending = c.media.lease('k', photo('b-10'))!;
    c.media.drop('k', ['a-10', 'b-10']);
    expect(c.revoked).toEqual(['blob:1']);
    expect(await pending.url).toBeNull();
    expect([...c.live]).toEqual(['blob:2']);
    c.media.drop_conversation('other');
    expect(c.live.size).toBe(0);
    expect(c.media.bytes).toBe(0);
    expect(c.media.size).toBe(0);
  });
});

describe('NearWatch', () => {
  // A stand-in observer per root that the test drives by hand.
  function watcher(available = true) {
    const observers: { root: Element | null; watched: Set<Element>; tell: (target: Element, near: boolean) => void }[] =
      [];
    const near = new NearWatch((callback, root) => {
      if (!available) return null;
      const watched = new Set<Element>();
      observers.push({
        root,
        watched,
        tell: (target, isIntersecting) => callback([{ target, isIntersecting }]),
      });
      return { observe: (t) => void watched.add(t), unobserve: (t) => void watched.delete(t) };
    });
    return { near, observers };
  }
  const el = () => ({}) as Element;

  it('tells each picture when it comes near its own view and leaves it, one observer per view', () => {
    const { near, observers } = watcher();
    const view = el();
    const other = el();
    const [a, b, c] = [el(), el(), el()];
    const heard: string[] = [];
    const stop_a = near.watch(a, view, (n) => heard.push(`a ${n}`));
    near.watch(b, view, (n) => heard.push(`b ${n}`));
    near.watch(c, other, (n) => heard.push(`c ${n}`));
    expect(observers.map((o) => o.root)).toEqual([view, other]);
    observers[0].tell(a, true);
    observers[0].tell(b, true);
    observers[0].tell(a, false);
    observers[1].tell(c, true);
    expect(heard).toEqual(['a true', 'b true', 'a false', 'c true']);
    stop_a();
    expect([...observers[0].watched]).toEqual([b]);
    // Told after it stopped watching (an entry already queued): not heard.
    observers[0].tell(a, true);
    expect(heard).toHaveLength(4);
  });

  it('lets go of a view with nothing left to watch, and makes a new observer when one comes', () => {
    const { near, observers } = watcher();
    const view = el();
    const stop = near.watch(el(), view, () => {});
    expect(near.roots_watched).toBe(1);
    stop();
    expect(near.roots_watched).toBe(0);
    near.watch(el(), view, () => {});
    expect(observers).toHaveLength(2);
  });

  it('counts every picture as near where the engine has no observer', () => {
    const { near } = watcher(false);
    const heard: boolean[] = [];
    near.watch(el(), null, (n) => heard.push(n));
    expect(heard).toEqual([true]);
    expect(near.roots_watched).toBe(0);
  });
});
