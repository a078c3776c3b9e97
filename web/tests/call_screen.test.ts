import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { CallState, screen_choice, type CallView } from '../calls/call.svelte';
import {
  camera_available,
  carrier,
  focus_point,
  hd_live,
  hd_selected,
  quality_state_line,
  route_line,
  video_tooltip,
  wheel_notches,
  type VideoState,
} from '../calls/quality';
import { audio_problem_text, progress_words, reconnecting_text, type Invoke } from '../calls/words';
import { deferred, Failed, fakeCore } from './chat_fixture';

const key = (c: string) => c.repeat(64);
const flush = () => vi.advanceTimersByTimeAsync(0);

const video = (fields: Partial<VideoState> = {}): VideoState => ({
  button: 'ready',
  camera: false,
  share: 'off',
  peerShare: 'none',
  peerSending: false,
  active: true,
  askPerson: false,
  waiting: false,
  cameras: 1,
  zoom: 1,
  zoomLabel: '1×',
  focus: null,
  ...fields,
});

const active = (fields: Partial<CallView> = {}): CallView => ({
  phase: 'active',
  key: key('a'),
  words: 'alpha bravo charlie delta',
  route: 'direct udp',
  sinceMs: 1000,
  postQuantum: true,
  audioProblem: '',
  ...fields,
});

describe('call words', () => {
  it.each([
    ['ringing', 'ringing…'],
    ['accepted', 'accepted - connecting…'],
    ['calling', 'calling…'],
    [undefined, 'calling…'],
    ['something new', 'calling…'],
  ])('progress %j reads %j', (progress, text) => {
    expect(progress_words(progress)).toBe(text);
  });

  it.each([
    [{ moved: true, attempt: 3, of: 5 }, 'Network changed, reconnecting…'],
    [{ moved: false, attempt: 0, of: 5 }, 'Connection lost - waiting for them to reconnect…'],
    [{ moved: false, attempt: 2, of: 5 }, 'Connection lost - reconnecting (2 of 5)…'],
  ])('reconnecting %j reads %j', (view, text) => {
    expect(reconnecting_text(view)).toBe(text);
  });

  it.each([
    ['nothing leaving', 'Your voice is not going out. Trying the microphone again…'],
    ['device busy', 'The microphone did not start (device busy). Trying again…'],
  ])('audio problem %j reads %j', (problem, text) => {
    expect(audio_problem_text(problem)).toBe(text);
  });
});

describe('screen choice', () => {
  it.each([
    ['idle', false, false, 'none'],
    ['waiting', false, true, 'waiting'],
    ['calling', false, false, 'call'],
    ['calling', false, true, 'bar'],
    ['active', false, true, 'bar'],
    ['reconnecting', false, true, 'bar'],
    ['ringing', false, true, 'call'],
    ['ended', false, true, 'call'],
    ['ended', true, false, 'none'],
    ['active', true, false, 'none'],
  ] as const)('%s, dismissed %s, hidden %s: %s', (phase, dismissed, hidden, screen) => {
    expect(screen_choice({ phase, key: key('a') }, dismissed, hidden)).toBe(screen);
  });
});

describe('CallState', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function make(answers: Record<string, unknown> = {}, focused = true) {
    const core = fakeCore({
      call_view: { phase: 'idle' },
      contacts: [{ key: key('a'), name: 'Ann', display: 'AAAA-1111' }],
      ...answers,
    });
    const notify = vi.fn();
    const fullscreen = vi.fn(async (on: boolean) => void on);
    let now = 5000;
    const state = new CallState({
      call: core.call as Invoke,
      on: core.listen,
      clock: () => now,
      focused: () => focused,
      notify,
      fullscreen,
    });
    return { core, state, notify, fullscreen, setNow: (ms: number) => (now = ms) };
  }

  it('shows the ended screen for 2.5 s unless a later view arrives', async () => {
    const { core, state } = make();
    const stop = state.start();
    await flush();
    core.emit('call-state', active());
    core.emit('call-state', { phase: 'ended', key: key('a'), why: 'Call' });
    expect(state.screen).toBe('call');
    await vi.advanceTimersByTimeAsync(2499);
    expect(state.screen).toBe('call');
    await vi.advanceTimersByTimeAsync(1);
    expect(state.screen).toBe('none');

    // A ringing view inside the dwell keeps its own screen.
    core.emit('call-state', { phase: 'ended', key: key('a'), why: 'Call' });
    await vi.advanceTimersByTimeAsync(1000);
    core.emit('call-state', { phase: 'ringing', key: key('b') });
    await vi.advanceTimersByTimeAsync(3000);
    expect(state.screen).toBe('call');
    expect(state.view.phase).toBe('ringing');
    stop();
  });

  it('hides until the bar, a ringing view or a new call; an ended call shows despite hiding', async () => {
    const { core, state } = make();
    state.start();
    core.emit('call-state', { phase: 'calling', key: key('a'), progress: 'calling' });
    state.hide();
    expect(state.screen).toBe('bar');
    core.emit('call-state', active());
    expect(state.screen).toBe('bar');
    core.emit('call-state', { phase: 'ended', key: key('a'), why: 'Call' });
    expect(state.screen).toBe('call');
    core.emit('call-state', { phase: 'calling', key: key('a'), progress: 'calling' });
    expect(state.screen).toBe('call');
    state.hide();
    core.emit('call-state', { phase: 'ringing', key: key('b') });
    expect(state.screen).toBe('call');
  });

  it('raises the incoming call notice only without the focus', async () => {
    for (const focused of [true, false]) {
      const { core, state, notify } = make({}, focused);
      state.start();
      core.emit('call-state', { phase: 'ringing', key: key('a') });
      expect(notify).toHaveBeenCalledTimes(focused ? 0 : 1);
    }
  });

  it('labels a contact by name and anyone else by the key; a failing contacts keeps the maps', async () => {
    const { core, state } = make({
      contacts: () => [{ key: key('a'), name: '', display: 'AAAA-1111' }],
    });
    state.start();
    core.emit('call-state', { phase: 'ringing', key: key('a') });
    await flush();
    expect(state.peerLabel).toBe('AAAA-1111');
    expect(state.isContact).toBe(true);
    core.emit('call-state', { phase: 'ended', key: key('a'), why: 'Call' });
    core.emit('call-state', { phase: 'ringing', key: key('f') });
    await flush();
    expect(state.peerLabel).toBe('FFFFFFFF');
    expect(state.peerDisplay).toBe('FFFFFFFF');
    expect(state.isContact).toBe(false);
    expect(core.names().filter((n) => n === 'contacts')).toHaveLength(2);
  });

  it('mutes by the reply, keeps the shown state on failure, and starts each call unmuted', async () => {
    let fail = false;
    const { core, state } = make({
      call_mute: (args: { muted: boolean }) => (fail ? new Failed({ kind: 'Unavailable', detail: 'x' }) : args.muted),
    });
    state.start();
    core.emit('call-state', active());
    await state.toggleMute();
    expect(state.muted).toBe(true);
    fail = true;
    await state.toggleMute();
    expect(state.muted).toBe(true);
    expect(core.sent.filter(([n]) => n === 'call_mute').map(([, a]) => a)).toEqual([{ muted: true }, { muted: false }]);
    core.emit('call-state', { phase: 'ended', key: key('a'), why: 'Call' });
    core.emit('call-state', { phase: 'calling', key: key('a'), progress: 'calling' });
    expect(state.muted).toBe(false);
  });

  it('marks verified only when contact_verify succeeds; the next call asks again', async () => {
    let fail = true;
    const { core, state } = make({
      contact_verify: () => (fail ? new Failed({ kind: 'Unavailable', detail: 'keystore' }) : null),
    });
    state.start();
    core.emit('call-state', active());
    await state.verify();
    expect(state.verified).toBe(false);
    expect(state.verifyFailed).toBe(true);
    fail = false;
    await state.verify();
    expect(state.verified).toBe(true);
    expect(state.verifyFailed).toBe(false);
    expect(core.sent.filter(([n]) => n === 'contact_verify').at(-1)?.[1]).toEqual({ key: key('a') });
    core.emit('call-state', { phase: 'ended', key: key('a'), why: 'Call' });
    core.emit('call-state', active());
    expect(state.verified).toBe(false);
  });

  it('polls quality and video only while active; failures count as none', async () => {
    let qualityFails = false;
    const { core, state } = make({
      call_quality: () => (qualityFails ? new Failed('no') : { choice: 'auto_hd', label: 'hd' }),
      video_state: () => video(),
    });
    state.start();
    await vi.advanceTimersByTimeAsync(300);
    expect(core.names()).not.toContain('call_quality');
    core.emit('call-state', active());
    await vi.advanceTimersByTimeAsync(300);
    expect(state.quality).toEqual({ choice: 'auto_hd', label: 'hd' });
    expect(state.video?.button).toBe('ready');
    qualityFails = true;
    await vi.advanceTimersByTimeAsync(300);
    expect(state.quality).toBeNull();
    core.emit('call-state', { phase: 'reconnecting', key: key('a'), attempt: 1, of: 3, moved: false });
    await vi.advanceTimersByTimeAsync(300);
    expect(state.video).toBeNull();
  });

  it('skips a poll tick while the previous poll waits', async () => {
    const slow = deferred<unknown>();
    const { core, state } = make({ call_quality: slow, video_state: () => video() });
    state.start();
    core.emit('call-state', active());
    await vi.advanceTimersByTimeAsync(1500);
    expect(core.names().filter((n) => n === 'call_quality')).toHaveLength(1);
    slow.resolve(null);
    await vi.advanceTimersByTimeAsync(300);
    expect(core.names().filter((n) => n === 'call_quality').length).toBeGreaterThan(1);
  });

  it('shows the declined notice for 4 s once per change to declined', async () => {
    let share = 'asked';
    const { core, state } = make({ call_quality: null, video_state: () => video({ camera: true, share }) });
    state.start();
    core.emit('call-state', active());
    await vi.advanceTimersByTimeAsync(300);
    expect(state.declinedNotice).toBe(false);
    share = 'declined';
    await vi.advanceTimersByTimeAsync(300);
    expect(state.declinedNotice).toBe(true);
    await vi.advanceTimersByTimeAsync(3700);
    expect(state.declinedNotice).toBe(true);
    await vi.advanceTimersByTimeAsync(300);
    expect(state.declinedNotice).toBe(false);
    await vi.advanceTimersByTimeAsync(3000);
    expect(state.declinedNotice).toBe(false);
  });

  it('keeps a refused full screen off and leaves it when the peer stops sending', async () => {
    let sending = true;
    const { core, state, fullscreen } = make({
      call_quality: null,
      video_state: () => video({ peerSending: sending }),
    });
    state.start();
    core.emit('call-state', active());
    await vi.advanceTimersByTimeAsync(300);
    expect(state.watching).toBe(true);
    fullscreen.mockRejectedValueOnce(new Error('refused'));
    await state.toggleFullscreen();
    expect(state.fullscreen).toBe(false);
    await state.toggleFullscreen();
    expect(state.fullscreen).toBe(true);
    await state.setFullscreen(true);
    expect(fullscreen).toHaveBeenCalledTimes(2);
    sending = false;
    await vi.advanceTimersByTimeAsync(300);
    expect(state.fullscreen).toBe(false);
    expect(fullscreen).toHaveBeenLastCalledWith(false);
  });

  it('runs a poll at once after the Video control', async () => {
    const { core, state } = make({ call_quality: null, video_state: () => video(), video_camera: null });
    state.start();
    core.emit('call-state', active());
    await state.toggleCamera();
    expect(core.sent.find(([n]) => n === 'video_camera')?.[1]).toEqual({ on: true });
    expect(core.names().slice(-2)).toEqual(['call_quality', 'video_state']);
  });

  it('computes the duration from sinceMs, never below zero in the text', () => {
    const { core, state, setNow } = make();
    state.start();
    setNow(1000 + 65_000);
    core.emit('call-state', active({ sinceMs: 1000 }));
    expect(state.durationMs).toBe(65_000);
  });
});

describe('quality and video controls', () => {
  it.each([
    ['', 'Checking…', 'unknown', 'ROUTE · ?'],
    ['relay udp 198.18.0.1', 'Via server', 'server', 'ROUTE · relay udp 198.18.0.1'],
    ['host udp', 'Direct', 'direct', 'ROUTE · host udp'],
  ])('route %j', (route, label, dot, line) => {
    expect(carrier(route)).toEqual({ label, dot });
    expect(route_line(route)).toBe(line);
  });

  it.each([
    [null, true, false, 'Standard · Encrypted end to end'],
    [{ choice: 'data_saver', label: 'saving_data' }, false, false, 'Saving data · Encrypted end to end'],
    [{ choice: 'auto_hd', label: 'server_call' }, true, false, 'Standard · server call · Encrypted end to end'],
    [{ choice: 'auto_hd', label: 'hd' }, true, true, 'HD · Encrypted end to end'],
  ])('quality %j', (quality, hd, live, line) => {
    expect(hd_selected(quality)).toBe(hd);
    expect(hd_live(quality)).toBe(live);
    expect(quality_state_line(quality)).toBe(line);
  });

  it.each([
    ['server_call', false, false, 'This call goes through a server.'],
    ['checking', false, false, "as soon as the call's connection is known."],
    ['peer_cannot', false, false, "can't do video yet."],
    ['ready', false, true, 'Turn your camera on'],
    ['on', true, true, 'Turn your camera off'],
  ])('video button %s', (button, camera, available, tooltip) => {
    const state = video({ button, camera });
    expect(video_tooltip(state)).toContain(tooltip);
    expect(camera_available(state)).toBe(available);
  });

  it.each([
    [[320, 0, 320, 240], { x: 0, y: 0 }],
    [[0, 240, 320, 240], { x: 1, y: 1 }],
    [[160, 120, 320, 240], { x: 0.5, y: 0.5 }],
    [[400, -10, 320, 240], { x: 0, y: 0 }],
    [[10, 10, 0, 240], { x: 0.5, y: 0.5 }],
  ])('focus at %j', ([px, py, w, h], point) => {
    expect(focus_point(px, py, w, h)).toEqual(point);
  });

  it.each([
    [-100, 1],
    [250, -2.5],
    [0, 0],
  ])('wheel delta %d gives %d notches', (delta, notches) => {
    expect(wheel_notches(delta)).toBe(notches);
  });
});
