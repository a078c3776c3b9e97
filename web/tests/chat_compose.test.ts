import { afterEach, describe, expect, it, vi } from 'vitest';

import {
  deletes_for_both,
  filter_candidates,
  forward_candidates,
  is_forwardable,
  timer_choices,
  toggle_chosen,
} from '../chats/actions';
import { camera_constraints, ScanLoop } from '../chats/camera';
import {
  camera_failure_text,
  is_photo_file,
  location_failure_text,
  size_text,
  upload_failure_text,
  voice_clock,
  voice_failure_text,
  voice_name,
} from '../chats/compose';
import { is_voice_name } from '../chats/names';
import { ThreadState, type Deps, type Hooks, type Standing } from '../chats/thread.svelte';
import { tables } from '../shell/texts';
import deployment from '../../core/rendezvous/deployment.h?raw';
import { deferred, Failed, fakeCore, line, settle } from './chat_fixture';

const KEY = 'ab'.repeat(32);

describe('compose: sizes, names and clocks', () => {
  it.each([
    [0, '0 B'],
    [999, '999 B'],
    [1000, '1 KB'],
    [1500, '2 KB'],
    [999_499, '999 KB'],
    [1_000_000, '1.0 MB'],
    [25_600_000, '25.6 MB'],
  ])('size_text(%d) is %s', (bytes, text) => {
    expect(size_text(bytes)).toBe(text);
  });

  it.each([
    ['a.bin', 'image/jpeg', true],
    ['a.bin', 'image/bmp', true],
    ['a.bin', 'image/gif', false],
    ['photo.PNG', '', true],
    ['x.JpEg', '', true],
    ['x.webp', 'application/octet-stream', true],
    ['x.gif', '', false],
    ['png', '', false],
    ['x.png.txt', 'text/plain', false],
  ])('is_photo_file(%s, %s) is %s', (name, type, photo) => {
    expect(is_photo_file({ name, type })).toBe(photo);
  });

  it('names a voice message by its local start, in the form every screen tells apart', () => {
    // Berlin is the tests' zone: 23:05:09 UTC on 31 Dec is 00:05:09 on 1 Jan.
    const name = voice_name(Date.UTC(2025, 11, 31, 23, 5, 9));
    expect(name).toBe('voice-20260101-000509.m4a');
    expect(is_voice_name(name)).toBe(true);
  });

  it.each([
    [-5, '0:00'],
    [999, '0:00'],
    [1200, '0:01'],
    [65_400, '1:05'],
    [600_000, '10:00'],
  ])('voice_clock(%d) is %s', (ms, text) => {
    expect(voice_clock(ms)).toBe(text);
  });
});

describe('compose: failure texts', () => {
  it.each([
    [{ kind: 'TooLarge' }, true, 'that photo is too large to send'],
    [{ kind: 'TooLarge' }, false, 'That file is too large to send'],
    [{ kind: 'Unreadable' }, false, 'that photo could not be read'],
    [{ kind: 'Empty' }, true, 'that photo could not be read'],
    [{ kind: 'Empty' }, false, 'That file could not be read'],
    [{ kind: 'NotAContact' }, true, tables.en.request_body],
    [{ kind: 'Store', detail: 'disk' }, true, 'that photo could not be read'],
    ['odd', false, 'That file could not be read'],
  ])('upload_failure_text(%j, photo %s)', (failure, photo, text) => {
    expect(upload_failure_text(failure, photo)).toBe(text);
  });

  it.each([
    ['Denied', tables.en.err_location_denied],
    ['Vague', tables.en.err_location_vague],
    ['Unavailable', tables.en.err_location_unavailable],
    [{ kind: 'Denied' }, tables.en.err_location_unavailable],
  ])('location_failure_text(%j)', (failure, text) => {
    expect(location_failure_text(failure)).toBe(text);
  });

  it.each([
    [{ kind: 'InCall' }, 'Voice messages cannot be recorded during a call'],
    [{ kind: 'TooShort' }, 'Hold to record, release to send'],
    [{ kind: 'Failed', detail: 'no pipewire' }, 'The voice message could not be recorded'],
    [{ kind: 'Chat', detail: { kind: 'Empty' } }, 'The voice message could not be recorded'],
  ])('voice_failure_text(%j)', (failure, text) => {
    expect(voice_failure_text(failure)).toBe(text);
  });

  it.each([
    ['NotAllowedError', tables.en.err_camera_denied],
    ['SecurityError', tables.en.err_camera_denied],
    ['NotFoundError', 'This device has no camera to scan with.'],
    ['OverconstrainedError', 'This device has no camera to scan with.'],
    ['NotSupportedError', 'This device cannot scan codes.'],
    ['AbortError', 'This device cannot scan codes.'],
  ])('camera_failure_text(%s)', (name, text) => {
    expect(camera_failure_text({ name })).toBe(text);
  });

  it('names the build\'s abuse address in both report texts', () => {
    const address = /kAbuseAddress = "([^"]+)"/.exec(deployment)?.[1];
    expect(address).toMatch(/@/);
    for (const key of ['report_block_body', 'report_no_mail_app']) {
      for (const table of Object.values(tables)) expect(table[key], key).toContain(address);
    }
  });
});

describe('actions', () => {
  it.each([
    [0, [0, 30, 300, 3600, 28_800, 86_400, 604_800, 2_419_200]],
    [300, [0, 30, 300, 3600, 28_800, 86_400, 604_800, 2_419_200]],
    [7200, [0, 30, 300, 3600, 7200, 28_800, 86_400, 604_800, 2_419_200]],
    [31_536_000, [0, 30, 300, 3600, 28_800, 86_400, 604_800, 2_419_200, 31_536_000]],
    [40_000_000, [0, 30, 300, 3600, 28_800, 86_400, 604_800, 2_419_200]],
  ])('timer_choices(%d)', (current, list) => {
    expect(timer_choices(current)).toEqual(list);
  });

  it.each([
    ['text', { kind: 'TEXT', text: 'hi' }, true],
    ['blank text', { kind: 'TEXT', text: ' \n ' }, false],
    ['place', { kind: 'LOCATION', text: '1, 2' }, true],
    ['peer\'s unfinished photo', { kind: 'IMAGE', imagePath: 'p', progress: 0.5 }, false],
    ['peer\'s finished photo', { kind: 'IMAGE', imagePath: 'p', progress: 1 }, true],
    ['my unfinished photo with a stored file', { kind: 'IMAGE', mine: true, imagePath: 'p', progress: 0.1 }, true],
    ['my file without a stored file', { kind: 'FILE', mine: true, imagePath: null, progress: 1 }, false],
    ['call note', { kind: 'CALL', text: 'Call' }, false],
    ['timer note', { kind: 'TIMER' }, false],
  ])('is_forwardable: %s', (_, fields, yes) => {
    expect(is_forwardable(line(fields))).toBe(yes);
  });

  it.each([
    ['a peer\'s text', { mine: false, kind: 'TEXT' }, false],
    ['my text', { mine: true, kind: 'TEXT' }, true],
    ['my photo', { mine: true, kind: 'IMAGE' }, true],
    ['my call note', { mine: true, kind: 'CALL' }, false],
    ['my timer note', { mine: true, kind: 'TIMER' }, false],
  ])('the delete dialog offers both for %s: %s', (_, fields, both) => {
    expect(deletes_for_both(line(fields))).toBe(both);
  });

  it('forwards to five at most; a sixth sets the limit, unchoosing clears it', () => {
    let state = { chosen: [] as string[], over_limit: false };
    for (const key of ['a', 'b', 'c', 'd', 'e']) state = toggle_chosen(state.chosen, key);
    expect(state).toEqual({ chosen: ['a', 'b', 'c', 'd', 'e'], over_limit: false });
    state = toggle_chosen(state.chosen, 'f');
    expect(state).toEqual({ chosen: ['a', 'b', 'c', 'd', 'e'], over_limit: true });
    state = toggle_chosen(state.chosen, 'c');
    expect(state).toEqual({ chosen: ['a', 'b', 'd', 'e'], over_limit: false });
  });

  it('offers neither blocked contacts nor the conversation\'s own person, and searches names', () => {
    const contacts = [
      { key: 'k1', name: 'Ana', display: 'AAAA', blocked: false },
      { key: 'k2', name: 'Bo', display: 'BBBB', blocked: true },
      { key: KEY, name: 'Self', display: 'CCCC', blocked: false },
      { key: 'k4', name: '', display: 'DDDD', blocked: false },
    ];
    const offered = forward_candidates(contacts, KEY);
    expect(offered.map((c) => c.key)).toEqual(['k1', 'k4']);
    expect(filter_candidates(offered, '  an ').map((c) => c.key)).toEqual(['k1']);
    expect(filter_candidates(offered, 'dd').map((c) => c.key)).toEqual(['k4']);
  });
});

describe('camera', () => {
  afterEach(() => vi.useRealTimers());

  it('asks for the setting\'s camera by id when one carries its label, else the default; never sound', () => {
    const devices = [
      { kind: 'audioinput', label: 'Cam', deviceId: 'mic' },
      { kind: 'videoinput', label: 'Cam', deviceId: 'v1' },
    ];
    expect(camera_constraints(devices, 'Cam')).toEqual({ video: { deviceId: { exact: 'v1' } }, audio: false });
    expect(camera_constraints(devices, 'Other')).toEqual({ video: true, audio: false });
    expect(camera_constraints(null, 'Cam')).toEqual({ video: true, audio: false });
    expect(camera_constraints(devices, null)).toEqual({ video: true, audio: false });
  });

  it('scans every 400 ms, one attempt at a time, failures silent, the first success once', async () => {
    vi.useFakeTimers();
    const answers = [deferred<string>(), deferred<string>(), deferred<string>()];
    let reads = 0;
    const found: string[] = [];
    const loop = new ScanLoop(
      async () => new Uint8Array([1]),
      () => answers[reads++].promise,
      (text) => found.push(text),
    );
    loop.start();
    await vi.advanceTimersByTimeAsync(399);
    expect(reads).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(reads).toBe(1);
    // The first read still runs: later ticks send nothing.
    await vi.advanceTimersByTimeAsync(1200);
    expect(reads).toBe(1);
    answers[0].reject({ kind: 'NoCode' });
    await vi.advanceTimersByTimeAsync(400);
    expect(reads).toBe(2);
    expect(found).toEqual([]);
    answers[1].resolve('qn://one');
    await vi.advanceTimersByTimeAsync(0);
    expect(found).toEqual(['qn://one']);
    await vi.advanceTimersByTimeAsync(4000);
    expect(reads).toBe(2);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('sends nothing while the video has no picture yet', async () => {
    let reads = 0;
    const loop = new ScanLoop(async () => null, async () => String(reads++), () => {});
    await loop.attempt();
    expect(reads).toBe(0);
  });
});

// A file as the view gets it, counting reads.
function fakeFile(name: string, size: number, type = '') {
  const file = {
    name,
    type,
    size,
    reads: 0,
    async arrayBuffer() {
      file.reads += 1;
      return new ArrayBuffer(Math.min(size, 16));
    },
  };
  return file;
}

function open(answers: Record<string, unknown>, opts: { standing?: Standing; rtl?: boolean; hooks?: Hooks } = {}) {
  const core = fakeCore({
    chat_timer: { seconds: 0, version: 0 },
    contacts: [],
    chat_open: [],
    chat_close: null,
    secure_window: null,
    chat_transfer_shown: null,
    ...answers,
  });
  const toasts: string[] = [];
  const events: string[] = [];
  const hooks: Hooks = {
    onchanged: () => events.push('changed'),
    onback: () => events.push('back'),
    ...opts.hooks,
  };
  const copied: string[] = [];
  const deps: Partial<Deps> = {
    call: core.call,
    listen: core.listen,
    screen_security: () => false,
    now: () => 5000,
    drop_media: () => {},
    dial: async () => null,
    upload: (name, bytes, headers) => core.call(name, { length: bytes.length, ...headers }),
    rtl: () => opts.rtl ?? false,
    copy: async (text) => void copied.push(text),
  };
  const thread = new ThreadState(KEY, opts.standing ?? 'Contact', hooks, deps);
  const show = thread.show_toast.bind(thread);
  thread.show_toast = (text, ms) => {
    toasts.push(text);
    show(text, ms);
  };
  thread.start();
  return { thread, core, toasts, events, copied };
}

const sent = (core: ReturnType<typeof fakeCore>, name: string) => core.sent.filter(([n]) => n === name).map(([, a]) => a);
let next = 0;
const answer_line = (args: Record<string, unknown>) =>
  line({ id: `N${next++}`, mine: true, kind: args['x-name'] ? 'FILE' : 'IMAGE', atUs: 1e9 + next });

describe('ThreadState: attachments', () => {
  afterEach(() => vi.useRealTimers());

  it('sends photos and files by their commands and headers, a picked picture as a file when asked', async () => {
    const { thread, core, events } = open({ chat_send_photo: answer_line, chat_send_file: answer_line });
    await settle();
    const files = [fakeFile('a.jpg', 10, 'image/jpeg'), fakeFile('b c?.png', 20), fakeFile('notes.txt', 30, 'text/plain')];
    await thread.send_attachments(files as unknown as File[], null);
    expect(sent(core, 'chat_send_photo')).toEqual([
      { length: 10, 'x-key': KEY },
      { length: 16, 'x-key': KEY },
    ]);
    expect(sent(core, 'chat_send_file')).toEqual([{ length: 16, 'x-key': KEY, 'x-name': 'notes.txt' }]);
    expect(thread.lines).toHaveLength(3);
    expect(events.filter((e) => e === 'changed')).toHaveLength(3);
    expect(thread.last_change_at.get(thread.lines[0].id)).toBe(5000);

    await thread.send_attachments([fakeFile('b c?.png', 5, 'image/png'), fakeFile('', 5)] as unknown as File[], false);
    expect(sent(core, 'chat_send_file').slice(1)).toEqual([
      { length: 5, 'x-key': KEY, 'x-name': 'b%20c%3F.png' },
      { length: 5, 'x-key': KEY, 'x-name': 'file' },
    ]);
  });

  it('sends 25,600,000 bytes, refuses one more unread naming 25.6 MB; notice above 1,000,000 only', async () => {
    const { thread, core, toasts } = open({ chat_send_file: answer_line });
    await settle();
    const exact = fakeFile('exact.bin', 25_600_000);
    const over = fakeFile('over.bin', 25_600_001);
    await thread.send_attachments([exact] as unknown as File[], false);
    expect(thread.alert).toBe(null);
    await thread.send_attachments([over] as unknown as File[], false);
    expect(over.reads).toBe(0);
    expect(thread.alert).toBe('That file is too large to send: up to 25.6 MB can go');
    expect(sent(core, 'chat_send_file')).toHaveLength(1);
    // A photo has no limit here.
    await thread.send_attachments([fakeFile('big.jpg', 30_000_000)] as unknown as File[], null);
    expect(core.names()).toContain('chat_send_photo');

    toasts.length = 0;
    await thread.send_attachments([fakeFile('a', 1_000_000)] as unknown as File[], false);
    expect(toasts).toEqual([]);
    await thread.send_attachments([fakeFile('b', 1_000_001)] as unknown as File[], false);
    expect(toasts).toEqual([tables.en.file_direct_only_notice]);
  });

  // Fault: each file cleared the alert, so a failure amid later files left no trace.
  it('keeps the alert of an empty file first among three', async () => {
    const { thread, core } = open({
      chat_send_file: (args: Record<string, unknown>) =>
        args.length === 0 ? new Failed({ kind: 'Empty' }) : answer_line(args),
    });
    await settle();
    thread.alert = 'old';
    const files = [fakeFile('empty.txt', 0), fakeFile('b.txt', 3), fakeFile('c.txt', 4)];
    await thread.send_attachments(files as unknown as File[], false);
    expect(sent(core, 'chat_send_file')).toHaveLength(3);
    expect(thread.alert).toBe('That file could not be read');
    expect(thread.lines).toHaveLength(2);
  });

  it('accepts file drags on a contact only; a drop over a request sends nothing', async () => {
    const contact = open({ chat_send_photo: answer_line });
    expect(contact.thread.drag_enter(['Files'])).toBe(true);
    expect(contact.thread.drag_enter(['text/plain'])).toBe(false);
    expect(contact.thread.drag_depth).toBe(1);
    contact.thread.drag_leave();
    contact.thread.drag_leave();
    expect(contact.thread.drag_depth).toBe(0);
    contact.thread.drag_enter(['Files']);
    contact.thread.dropped([fakeFile('photo.PNG', 3)] as unknown as File[]);
    expect(contact.thread.drag_depth).toBe(0);
    await settle();
    expect(contact.core.names()).toContain('chat_send_photo');

    for (const standing of ['Request', 'Blocked'] as const) {
      const { thread, core } = open({}, { standing });
      expect(thread.drag_enter(['Files'])).toBe(false);
      expect(thread.drag_depth).toBe(0);
      thread.dropped([fakeFile('photo.PNG', 3)] as unknown as File[]);
      await settle();
      expect(core.names()).not.toContain('chat_send_photo');
    }
  });

  it('tells a location failure apart and closes the attach dialog either way', async () => {
    const { thread, core } = open({ location_here: new Failed('Unavailable') });
    await settle();
    thread.attach_open = true;
    const going = thread.send_location();
    expect(thread.locating).toBe(true);
    await going;
    expect(thread.alert).toBe(tables.en.err_location_unavailable);
    expect(thread.locating).toBe(false);
    expect(thread.attach_open).toBe(false);
    expect(core.names()).not.toContain('chat_send_location');

    const ok = open({
      location_here: { lat: 52.5, lon: 13.4 },
      chat_send_location: { lines: [line({ id: 'P', kind: 'LOCATION', mine: true })], problem: 'NotRegistered' },
    });
    await ok.thread.send_location();
    expect(sent(ok.core, 'chat_send_location')).toEqual([{ key: KEY, lat: 52.5, lon: 13.4 }]);
    expect(ok.thread.lines.map((l) => l.id)).toEqual(['P']);
    expect(ok.thread.alert).toBe(tables.en.err_not_registered);
  });
});

describe('ThreadState: the recorder', () => {
  afterEach(() => vi.useRealTimers());
  const voice = line({ id: 'V', kind: 'FILE', mine: true, text: 'voice-20260101-000000.m4a' });

  it('records, slides toward the start edge and cancels at 110 px; the other way in a right-to-left page', async () => {
    for (const [rtl, moves] of [[false, [300, 190]], [true, [300, 410]]] as const) {
      const { thread, core } = open({ voice_start: null, voice_stop: null }, { rtl });
      await thread.start_recording(moves[0]);
      expect(thread.recording).toBe(true);
      thread.track_slide(moves[0] + (rtl ? -50 : 50));
      expect(thread.rec_slide).toBe(0);
      thread.track_slide(moves[1]);
      expect(thread.rec_slide).toBe(110);
      await thread.stop_recording(false);
      expect(sent(core, 'voice_stop')).toEqual([{ key: KEY, name: voice_name(5000), cancel: true }]);
      expect(thread.alert).toBe(null);
    }
  });

  it('sends on release and merges the line', async () => {
    const { thread, core, events } = open({ voice_start: null, voice_stop: voice });
    await thread.start_recording(10);
    thread.track_slide(-99);
    await thread.stop_recording(false);
    expect(sent(core, 'voice_stop')).toEqual([{ key: KEY, name: voice_name(5000), cancel: false }]);
    expect(thread.lines.map((l) => l.id)).toEqual(['V']);
    expect(events).toContain('changed');
  });

  it('a release before recording began cancels at once with the hint', async () => {
    const started = deferred<unknown>();
    const { thread, core } = open({ voice_start: started, voice_stop: null });
    const going = thread.start_recording(0);
    expect(thread.pressed).toBe(true);
    await thread.stop_recording(false);
    expect(core.names()).not.toContain('voice_stop');
    started.resolve(null);
    await going;
    expect(sent(core, 'voice_stop')).toEqual([{ key: KEY, name: voice_name(5000), cancel: true }]);
    expect(thread.alert).toBe('Hold to record, release to send');
    expect(thread.recording).toBe(false);
  });

  it('stops and sends by itself after 300 s', async () => {
    vi.useFakeTimers();
    const { thread, core } = open({ voice_start: null, voice_stop: voice });
    await thread.start_recording(0);
    await vi.advanceTimersByTimeAsync(299_999);
    expect(core.names()).not.toContain('voice_stop');
    await vi.advanceTimersByTimeAsync(1);
    expect(sent(core, 'voice_stop')).toEqual([{ key: KEY, name: voice_name(5000), cancel: false }]);
    expect(thread.recording).toBe(false);
  });

  it('shows the refusal of voice_start in a call', async () => {
    const { thread, core } = open({ voice_start: new Failed({ kind: 'InCall' }) });
    await thread.start_recording(0);
    expect(thread.alert).toBe('Voice messages cannot be recorded during a call');
    expect(thread.pressed).toBe(false);
    expect(thread.recording).toBe(false);
    expect(core.names()).not.toContain('voice_stop');
  });

  // Fault: a lost key-up or a view gone mid-recording kept the microphone open for 5 minutes.
  it('a blur during a keyboard recording cancels it; a pointer recording keeps going', async () => {
    vi.useFakeTimers();
    const { thread, core } = open({ voice_start: null, voice_stop: null });
    await thread.start_recording(0);
    thread.recorder_blurred();
    expect(thread.recording).toBe(true);
    await thread.stop_recording(false);
    await thread.start_recording(0, true);
    thread.recorder_blurred();
    await vi.advanceTimersByTimeAsync(0);
    expect(sent(core, 'voice_stop').at(-1)).toEqual({ key: KEY, name: voice_name(5000), cancel: true });
    expect(vi.getTimerCount()).toBe(2); // the view's clock and poll, no recorder timer
  });

  it('leaving the view cancels the recording and its timer, also one still starting', async () => {
    vi.useFakeTimers();
    const first = open({ voice_start: null, voice_stop: null });
    await first.thread.start_recording(0);
    first.thread.stop();
    expect(sent(first.core, 'voice_stop')).toEqual([{ key: KEY, name: voice_name(5000), cancel: true }]);
    expect(vi.getTimerCount()).toBe(0);

    const started = deferred<unknown>();
    const second = open({ voice_start: started, voice_stop: null });
    const going = second.thread.start_recording(0);
    second.thread.stop();
    started.resolve(null);
    await going;
    expect(sent(second.core, 'voice_stop')).toEqual([{ key: KEY, name: voice_name(5000), cancel: true }]);
    expect(second.thread.recording).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('ThreadState: line tools and the conversation', () => {
  afterEach(() => vi.useRealTimers());

  it('deletes for me or for both, removing the line at once; a failure shows in the alert', async () => {
    const mine = line({ id: 'M', mine: true, text: 'x' });
    const { thread, core, events } = open({ chat_open: [mine, line({ id: 'P', atUs: 1 })], chat_delete: true });
    await settle();
    thread.delete_target = mine;
    await thread.delete_line(mine, true);
    expect(thread.delete_target).toBe(null);
    expect(sent(core, 'chat_delete')).toEqual([{ key: KEY, id: 'M', everyone: true }]);
    expect(thread.lines.map((l) => l.id)).toEqual(['P']);
    expect(events).toEqual(['changed']);

    const failing = open({ chat_open: [mine], chat_delete: new Failed({ kind: 'Store', detail: 'locked' }) });
    await settle();
    await failing.thread.delete_line(mine, false);
    expect(failing.thread.lines).toHaveLength(1);
    expect(failing.thread.alert).toBe("Couldn't do that: locked");
  });

  it('copies a line\'s text and shows the check for 1.5 s; saves a file or says it could not', async () => {
    vi.useFakeTimers();
    const { thread, copied, toasts } = open({ chat_file_save: '/home/u/Downloads/a.txt' });
    await thread.copy_line(line({ id: 'T', text: 'hello' }));
    expect(copied).toEqual(['hello']);
    expect(thread.copied_id).toBe('T');
    await vi.advanceTimersByTimeAsync(1500);
    expect(thread.copied_id).toBe(null);
    await thread.save_file(line({ id: 'F', kind: 'FILE' }));
    expect(toasts).toEqual(['Saved to Downloads']);
    const failing = open({ chat_file_save: new Failed({ kind: 'Store', detail: 'x' }) });
    await failing.thread.save_file(line({ id: 'F', kind: 'FILE' }));
    expect(failing.thread.alert).toBe('That could not be saved to your phone');
  });

  it('retry sends chat_retry and ignores its failure', async () => {
    const { thread, core } = open({ chat_retry: new Failed({ kind: 'Unavailable', detail: 'x' }) });
    thread.retry();
    await settle();
    expect(sent(core, 'chat_retry')).toEqual([{ key: KEY }]);
    expect(thread.alert).toBe(null);
  });

  it('a sent forward shows "Forwarded" for 2 s', async () => {
    vi.useFakeTimers();
    const { thread, events } = open({});
    thread.forward_target = line({ id: 'F' });
    thread.forward_closed(true);
    expect(thread.forward_target).toBe(null);
    expect(thread.toast).toBe('Forwarded');
    expect(events).toEqual(['changed']);
    await vi.advanceTimersByTimeAsync(2000);
    expect(thread.toast).toBe(null);
  });

  it('sets the timer: the change brings the note and the badge', async () => {
    const note = line({ id: 'N', kind: 'TIMER', mine: true, durationSec: 300 });
    const { thread, core } = open({
      chat_set_timer: { key: KEY, changed: [note], removed: [], unread: 0, news: false, timer: { seconds: 300, version: 1 }, onScreen: true },
    });
    await settle();
    thread.timer = { seconds: 7200, version: 0 };
    thread.open_timer_dialog();
    expect(thread.dialog).toBe('timer');
    expect(thread.timer_choice).toBe(7200);
    await thread.set_timer(300);
    expect(sent(core, 'chat_set_timer')).toEqual([{ key: KEY, seconds: 300 }]);
    expect(thread.lines.map((l) => l.id)).toEqual(['N']);
    expect(thread.timer.seconds).toBe(300);
  });

  it('accepting a request shows the composer at once; unblocking does the same', async () => {
    const request = open({ add_contact: { key: KEY } }, { standing: 'Request' });
    await request.thread.accept_request();
    expect(sent(request.core, 'add_contact')).toEqual([{ link: KEY, name: '' }]);
    expect(request.thread.effective_standing).toBe('Contact');
    const blocked = open({ unblock: true }, { standing: 'Blocked' });
    await blocked.thread.unblock_person();
    expect(blocked.thread.effective_standing).toBe('Contact');
  });

  // Fault: a failed block closed the view as though it had happened.
  it('a block closes the view; a failed one stays with the alert', async () => {
    const ok = open({ block: true });
    ok.thread.dialog = 'block';
    await ok.thread.block_person();
    expect(ok.events).toEqual(['changed', 'back']);
    const failing = open({ block: new Failed({ kind: 'NoIdentity', detail: 'sealed' }) });
    failing.thread.dialog = 'block';
    await failing.thread.block_person();
    expect(failing.thread.dialog).toBe(null);
    expect(failing.thread.alert).toBe("Couldn't do that");
    expect(failing.events).toEqual([]);
  });

  // Fault: a failed report read as "no mail program, blocked all the same".
  it('report: opened leaves, no mail program stays blocked, a failure blocked nobody', async () => {
    const opened = open({ report_block: true });
    await opened.thread.report_person();
    expect(opened.events).toEqual(['changed', 'back']);
    const no_mail = open({ report_block: false });
    await no_mail.thread.report_person();
    expect(no_mail.events).toEqual(['changed']);
    expect(no_mail.thread.alert).toBe(tables.en.report_no_mail_app);
    const failing = open({ report_block: new Failed({ kind: 'NoIdentity', detail: 'cannot open' }) });
    await failing.thread.report_person();
    expect(failing.events).toEqual([]);
    expect(failing.thread.alert).toBe("Couldn't do that: cannot open");
  });

  it('deleting the conversation leaves it; a failure stays', async () => {
    const ok = open({ chat_delete_conversation: null });
    await ok.thread.delete_conversation();
    expect(ok.events).toEqual(['changed', 'back']);
    const failing = open({ chat_delete_conversation: new Failed({ kind: 'Unavailable', detail: 'down' }) });
    await failing.thread.delete_conversation();
    expect(failing.events).toEqual([]);
    expect(failing.thread.alert).toBe("Couldn't do that: down");
  });
});
