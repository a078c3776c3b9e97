import { describe, expect, it } from 'vitest';

import { BlockedList, personTitle, type Person } from '../settings/blocked.svelte';
import { helpTopics, toggleTopic, topicBody, type Topic } from '../settings/help';
import { copyOf, saveProxy, socksBody, socksOn, storedProxy, type ProxyCopy } from '../settings/proxy';
import { Report } from '../settings/report.svelte';
import { deviceOptions, deviceValue, musicLimit, ringtoneFailureText, ringtoneShown, Sounds } from '../settings/sounds.svelte';
import { defaults, type Settings } from '../shell/settings.svelte';

// A fake core that records each command and answers from a table (a
// function may throw to fail, or return a promise held by the test).
function core(answers: Record<string, (args: unknown) => unknown>) {
  const sent: string[] = [];
  const call = async <T,>(command: string, args?: unknown, headers?: Record<string, string>): Promise<T> => {
    sent.push(command + (headers ? ' ' + JSON.stringify(headers) : args && !(args instanceof Uint8Array) ? ' ' + JSON.stringify(args) : ''));
    const answer = answers[command];
    if (!answer) throw { kind: 'Unknown' };
    return (await answer(args)) as T;
  };
  return { sent, call: call as never };
}

function store(record: Partial<Settings> = {}) {
  const writes: Partial<Settings>[] = [];
  return {
    writes,
    current: { ...defaults(), ...record } as Settings,
    failure: null as string | null,
    fail: null as string | null,
    async update(patch: Partial<Settings>) {
      writes.push(patch);
      this.failure = this.fail;
      if (this.fail === null) this.current = { ...this.current, ...patch } as Settings;
    },
    adopt(next: Partial<Settings>) {
      this.current = next as Settings;
      this.failure = null;
    },
  };
}

// Timers the test fires by hand.
function clock() {
  let next = 1;
  const pending = new Map<number, { run: () => void; ms: number }>();
  return {
    pending,
    timers: {
      set: (run: () => void, ms: number) => {
        pending.set(next, { run, ms });
        return next++;
      },
      clear: (id: unknown) => pending.delete(id as number),
    },
    fire() {
      const all = [...pending.values()];
      pending.clear();
      for (const t of all) t.run();
    },
  };
}

describe('device selects', () => {
  it.each([
    ['default only', [], null, ['', ], ''],
    ['listed, default chosen', ['Mic A', 'Mic B'], null, ['', 'Mic A', 'Mic B'], ''],
    ['listed and chosen', ['Mic A', 'Mic B'], 'Mic B', ['', 'Mic A', 'Mic B'], 'Mic B'],
    ['stored but absent', ['Mic A'], 'Headset', ['', 'Mic A', 'Headset'], 'Headset'],
    ['stored, list failed', [], 'Headset', ['', 'Headset'], 'Headset'],
  ])('%s', (_, names, stored, values, selected) => {
    const got = deviceOptions(names, stored);
    expect(got.options.map((o) => o.value)).toEqual(values);
    expect(got.options[0].label).toBeNull();
    expect(got.selected).toBe(selected);
  });

  it('stores null for the default', () => {
    expect([deviceValue(''), deviceValue('Mic A')]).toEqual([null, 'Mic A']);
  });

  it('keeps the lists empty when devices_list fails', async () => {
    const { call } = core({ devices_list: () => Promise.reject('no audio') });
    const sounds = new Sounds(store(), call);
    await sounds.loadDevices();
    expect([sounds.microphones, sounds.speakers, sounds.cameras]).toEqual([[], [], []]);
    const ok = new Sounds(store(), core({ devices_list: () => ({ microphones: ['m'], speakers: ['s1', 's2'], cameras: [] }) }).call);
    await ok.loadDevices();
    expect(ok.speakers).toEqual(['s1', 's2']);
  });
});

describe('ringtone select', () => {
  it.each([
    ['custom without music', {}, 'custom', true, []],
    ['custom with music', { ringtoneFile: 'song.mp3' }, 'custom', false, [{ ringtone: 'custom' }]],
    ['a built-in tone', {}, 'bell', false, [{ ringtone: 'bell' }]],
  ])('%s', (_, record, value, asking, writes) => {
    const settings = store(record as Partial<Settings>);
    const sounds = new Sounds(settings, core({}).call);
    sounds.error = 'old';
    sounds.chooseRingtone(value);
    expect(sounds.asking).toBe(asking);
    expect(sounds.error).toBeNull();
    expect(settings.writes).toEqual(writes);
    expect(ringtoneShown(settings.current, sounds.asking)).toBe(value);
  });

  it('stops asking once a built-in tone is picked', () => {
    const settings = store({ ringtone: 'pulse' });
    const sounds = new Sounds(settings, core({}).call);
    sounds.chooseRingtone('custom');
    expect(ringtoneShown(settings.current, sounds.asking)).toBe('custom');
    sounds.chooseRingtone('chime');
    expect(sounds.asking).toBe(false);
    expect(ringtoneShown(settings.current, sounds.asking)).toBe('chime');
  });
});

describe('choosing music', () => {
  const file = (name: string, size: number) => {
    let reads = 0;
    return { name, size, reads: () => reads, bytes: async () => (reads++, new Uint8Array(size)) };
  };

  it.each([
    [{ kind: 'NotMusic' }, 'desktop_ringtone_not_music'],
    [{ kind: 'TooBig' }, 'desktop_ringtone_too_big'],
    [{ kind: 'TooShort' }, 'desktop_ringtone_too_short'],
    [{ kind: 'CannotPlay' }, 'desktop_ringtone_cannot_play'],
    [{ kind: 'Unavailable', detail: 'x' }, 'desktop_ringtone_cannot_play'],
    ['a plain text', 'desktop_ringtone_cannot_play'],
  ])('failure %j shows %s and stops asking', async (failure, key) => {
    expect(ringtoneFailureText(failure)).toBe(key);
    const settings = store();
    const sounds = new Sounds(settings, core({ ringtone_set: () => Promise.reject(failure) }).call);
    sounds.chooseRingtone('custom');
    await sounds.chooseMusic(file('x.mp3', 10));
    expect([sounds.asking, sounds.error]).toEqual([false, key]);
    expect(settings.current.ringtone).toBe('classic');
  });

  it('sends the bytes with the encoded name and adopts the answer', async () => {
    const settings = store();
    settings.failure = 'earlier';
    const fake = core({ ringtone_set: (bytes) => ({ ...settings.current, ringtone: 'custom', ringtoneFile: `${(bytes as Uint8Array).length}` }) });
    const sounds = new Sounds(settings, fake.call);
    sounds.chooseRingtone('custom');
    await sounds.chooseMusic(file('Mañana #1.mp3', 7));
    await sounds.chooseMusic(file('Mañana #1.mp3', 7));
    expect(fake.sent).toEqual(Array(2).fill('ringtone_set {"name":"Ma%C3%B1ana%20%231.mp3"}'));
    expect([sounds.asking, sounds.error, settings.failure]).toEqual([false, null, null]);
    expect([settings.current.ringtone, settings.current.ringtoneFile]).toEqual(['custom', '7']);
  });

  it('refuses a file over the limit without reading or sending it', async () => {
    const fake = core({ ringtone_set: () => ({}) });
    const sounds = new Sounds(store(), fake.call);
    const big = file('film.mp4', musicLimit + 1);
    await sounds.chooseMusic(big);
    expect([sounds.error, big.reads(), fake.sent]).toEqual(['desktop_ringtone_too_big', 0, []]);
    await sounds.chooseMusic(undefined);
    expect(fake.sent).toEqual([]);
  });
});

describe('previews', () => {
  it('plays, moves, stops and times out', async () => {
    const c = clock();
    const fake = core({ sound_preview: () => null, sound_preview_stop: () => Promise.reject('ignored') });
    const sounds = new Sounds(store(), fake.call, c.timers);
    await sounds.preview('ring');
    expect([sounds.playing, [...c.pending.values()].map((t) => t.ms)]).toEqual(['ring', [12000]]);
    await sounds.preview('ringback');
    expect([sounds.playing, c.pending.size]).toEqual(['ringback', 1]);
    await sounds.preview('ringback');
    expect([sounds.playing, c.pending.size]).toEqual([null, 0]);
    expect(fake.sent).toEqual(['sound_preview {"which":"ring"}', 'sound_preview {"which":"ringback"}', 'sound_preview_stop']);

    await sounds.preview('ended');
    c.fire();
    expect(sounds.playing).toBeNull();
    expect(fake.sent.at(-1)).toBe('sound_preview {"which":"ended"}');
  });

  it('returns a failing preview at once, leaving a later one alone', async () => {
    let fail!: (reason: unknown) => void;
    const fake = core({ sound_preview: (args) => ((args as { which: string }).which === 'ring' ? new Promise((_, r) => (fail = r)) : null) });
    const sounds = new Sounds(store(), fake.call, clock().timers);
    const ring = sounds.preview('ring');
    expect(sounds.playing).toBe('ring');
    fail('no output');
    await ring;
    expect(sounds.playing).toBeNull();

    const again = sounds.preview('ring');
    await sounds.preview('ended');
    fail('late');
    await again;
    expect(sounds.playing).toBe('ended');
  });
});

describe('proxy form', () => {
  const copy = (kind: string, host: string, port: ProxyCopy['port']): ProxyCopy => ({ kind, host, port, username: 'u', password: 'p' });
  it.each([
    ['empty host, switch on', copy('socks5', '  ', 1080), 'none', '', 1080],
    ['empty host, switch off', copy('http', '', 8080), 'none', '', 8080],
    ['host, switch off, 8080', copy('http', ' proxy.lan ', 8080), 'http', 'proxy.lan', 8080],
    ['host, switch on', copy('socks5', 'proxy.lan', '1080'), 'socks5', 'proxy.lan', 1080],
    ['host, kind none shows on', copy('none', 'proxy.lan', 3128), 'socks5', 'proxy.lan', 3128],
    ['empty port', copy('http', 'proxy.lan', null), 'http', 'proxy.lan', 0],
    ['blank port', copy('http', 'proxy.lan', ''), 'http', 'proxy.lan', 0],
    ['unset port', copy('http', 'proxy.lan', undefined), 'http', 'proxy.lan', 0],
  ])('%s', (_, given, kind, host, port) => {
    expect(storedProxy(given)).toEqual({ kind, host, port, username: 'u', password: 'p' });
  });

  it('shows no port for none stored, and stores it back as 0', () => {
    const none = { kind: 'none', host: '', port: 0, username: '', password: '' };
    expect(copyOf(none).port).toBeNull();
    expect(copyOf({ ...none, port: 3128 }).port).toBe(3128);
    expect(storedProxy(copyOf(none))).toEqual(none);
  });

  it('shows the switch and its body from the copy', () => {
    expect([socksOn(copy('none', '', 0)), socksOn(copy('socks5', '', 0)), socksOn(copy('http', '', 0))]).toEqual([true, true, false]);
    expect([socksBody(copy('http', '', 0)), socksBody(copy('none', '', 0))]).toEqual(['settings_http_connect_body', 'settings_socks5_body']);
  });

  it('closes after a save, and shows no tick after a failed one', async () => {
    for (const fail of [null, 'Is a directory']) {
      const settings = store();
      settings.fail = fail;
      let closed = false;
      const saved = await saveProxy(copy('http', 'p', 8080), settings, () => (closed = true));
      expect([saved, closed, settings.writes.length]).toEqual([fail === null, fail === null, 1]);
    }
  });
});

describe('blocked card', () => {
  const person = (key: string, name: string, blocked: boolean): Person => ({ key, display: `D-${key}`, name, blocked });

  it('says nothing until the answer, and never "nobody" after a failure', async () => {
    let answer!: (people: Person[]) => void;
    const pending = new BlockedList(core({ contacts: () => new Promise((r) => (answer = r)) }).call);
    const loading = pending.load();
    expect(pending.view).toBe('pending');
    answer([person('a', 'Ann', false)]);
    await loading;
    expect(pending.view).toBe('none');

    const failed = new BlockedList(core({ contacts: () => Promise.reject('locked') }).call);
    await failed.load();
    expect(failed.view).toBe('failed');
  });

  it('lists the blocked in order and unblocks', async () => {
    let people = [person('a', 'Ann', true), person('b', 'Bo', false), person('c', '', true)];
    const fake = core({
      contacts: () => people,
      unblock: (args) => {
        const key = (args as { key: string }).key;
        if (key === 'x') throw { kind: 'NotFound' };
        people = people.map((p) => (p.key === key ? { ...p, blocked: false } : p));
        return null;
      },
    });
    const list = new BlockedList(fake.call);
    await list.load();
    expect([list.view, list.people.map(personTitle)]).toEqual(['rows', ['Ann', 'D-c']]);
    await list.unblock('x');
    expect(list.people.map((p) => p.key)).toEqual(['a', 'c']);
    await list.unblock('a');
    expect(list.people.map((p) => p.key)).toEqual(['c']);
    expect(fake.sent).toEqual(['contacts', 'unblock {"key":"x"}', 'unblock {"key":"a"}', 'contacts']);
  });
});

describe('help', () => {
  it('keeps one topic open at a time', () => {
    let open: Topic | null = null;
    const steps: [Topic, Topic | null][] = [['calls', 'calls'], ['sound', 'sound'], ['sound', null], ['lan', 'lan']];
    for (const [clicked, expected] of steps) {
      open = toggleTopic(open, clicked);
      expect(open).toBe(expected);
    }
  });

  it('answers sound with the desktop text', () => {
    expect(helpTopics).toHaveLength(9);
    expect(helpTopics.map(topicBody).filter((k) => !/^help_\w+_body$/.test(k))).toEqual(['desktop_help_sound_body']);
  });
});

describe('diagnostic report', () => {
  it('opens with the text, copies, and closes', async () => {
    const copied: string[] = [];
    const report = new Report(core({ diagnostics_report: () => 'line 1\nline 2' }).call, async (t) => void copied.push(t));
    await report.share();
    expect([report.text, report.copied]).toEqual(['line 1\nline 2', false]);
    await report.copy();
    expect([copied, report.copied]).toEqual([['line 1\nline 2'], true]);
    report.close();
    await report.share();
    expect([report.text, report.copied]).toEqual(['line 1\nline 2', false]);
  });

  it('opens nothing on a failure and shows nothing for a refused copy', async () => {
    const report = new Report(core({ diagnostics_report: () => Promise.reject('no') }).call);
    await report.share();
    expect(report.text).toBeNull();
    const refused = new Report(core({ diagnostics_report: () => 'r' }).call, () => Promise.reject(new Error('denied')));
    await refused.share();
    await refused.copy();
    expect([refused.text, refused.copied]).toEqual(['r', false]);
  });
});
