// The state of one open conversation and everything it does with the core:
// opening and closing, events, paging, sending text, transfer polling and
// the window's content protection. The component draws it.
import { SvelteMap } from 'svelte/reactivity';

import { invoke, listen } from '../shell/bridge';
import { interfaceSettings } from '../shell/settings.svelte';
import { translate } from '../shell/texts';
import { dial, dial_failure_text } from '../calls/words';
import {
  DIRECT_ONLY_ABOVE,
  FILE_LIMIT,
  is_photo_file,
  location_failure_text,
  size_text,
  slide_distance,
  SLIDE_CANCEL_PX,
  upload_failure_text,
  VOICE_LONGEST_MS,
  voice_failure_text,
  voice_name,
} from './compose';
import {
  line_micros,
  merge_lines,
  prepend_older,
  type Change,
  type ChatLine,
  type SendOutcome,
  type Timer,
} from './lines';
import { media_cache, type Place, type Shown } from './media';
import { chat_failure_text, home_failure_text } from './names';

export const PAGE = 100;

export type Standing = 'Contact' | 'Request' | 'Blocked';

export type Call = <T>(name: string, args?: Record<string, unknown>) => Promise<T>;
// A raw-body command: the bytes and the headers the command names.
export type Upload = <T>(name: string, bytes: Uint8Array, headers: Record<string, string>) => Promise<T>;
export type Listen = <T>(name: string, handler: (payload: T) => void) => () => void;

export type Deps = {
  call: Call;
  listen: Listen;
  // The user's own screen security, kept whatever the conversation does.
  screen_security: () => boolean;
  now: () => number;
  drop_media: (key: string, ids: readonly string[]) => void;
  dial: (key: string) => Promise<unknown>;
  upload: Upload;
  rtl: () => boolean;
  copy: (text: string) => Promise<void>;
};

export type Hooks = {
  scroll_to_newest?: () => void;
  before_prepend?: () => void;
  after_send?: () => void;
  onchanged?: () => void;
  onback?: () => void;
};

const defaultDeps = (): Deps => ({
  call: invoke as Call,
  listen,
  screen_security: () => interfaceSettings.current.screenSecurity === true,
  now: () => Date.now(),
  drop_media: (key, ids) => media_cache.drop(key, ids),
  dial,
  upload: (name, bytes, headers) => invoke(name, bytes, headers),
  rtl: () => typeof document !== 'undefined' && document.documentElement.dir === 'rtl',
  copy: (text) => navigator.clipboard.writeText(text),
});

export type ConfirmDialog = 'block' | 'report' | 'timer' | 'delete';

// A conversation's opening, begun as the user picks it, before the view
// that shows it is built and the one it replaces is taken down: the
// commands a view sends as it starts, sent in the same order, and the
// conversation's events from then on. The view made in the turn the page
// is asked for (or earlier) takes it; after that turn nobody does.
type Early = {
  key: string;
  page: Promise<ChatLine[]>;
  timer: Promise<Timer>;
  contacts: Promise<Contact[]>;
  secured: boolean;
  changes: Change[];
  stop: () => void;
  // For a pick whose view is not built after all: off the core's screen.
  drop: () => void;
};
type Contact = { key: string; verified: boolean };
let early: Early | null = null;

// Answers once the page is asked for: a view built then is built while the
// core makes the page, not before the page is even asked for.
export function open_early(
  key: string,
  call: Call = invoke as Call,
  screen_security: () => boolean = defaultDeps().screen_security,
  on: Listen = listen,
): Promise<void> {
  // The view it replaces leaves the core's screen first.
  shown?.leave();
  early?.stop();
  const changes: Change[] = [];
  const stop = on<Change>('chat-change', (change) => {
    if (change.key === key) changes.push(change);
  });
  const expire = () => {
    if (early !== mine) return;
    early = null;
    stop();
  };
  let asked!: () => void;
  let opened = false;
  let dropped = false;
  const sent = new Promise<void>((resolve) => {
    asked = () => {
      opened = true;
      resolve();
      setTimeout(expire, 0);
    };
  });
  const page = opening(call, key, asked, () => !dropped);
  const timer = call<Timer>('chat_timer', { key });
  const contacts = call<Contact[]>('contacts');
  // What the view's first sync would send: no lines and no timer yet.
  const secured = screen_security();
  secure_window(call, secured);
  // The view that takes them handles a failure.
  for (const answer of [page, timer, contacts]) answer.catch(() => {});
  const drop = () => {
    stop();
    dropped = true;
    if (opened) close_screen(call, screen_security());
  };
  const mine: Early = (early = { key, page, timer, contacts, secured, changes, stop, drop });
  return sent;
}

// The pick of key, not taken by a view (another pane was chosen before it
// was built), leaves the core's screen as its view would have.
export function drop_early(key: string): void {
  const mine = early;
  if (mine?.key !== key) return;
  early = null;
  mine.drop();
}

// The view is built once the page is asked for, or after a frame's time
// when the close before it is slow to answer: show runs once.
const SHOW_WAIT_MS = 16;
export function when_asked(asked: Promise<void>, show: () => void): void {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    show();
  };
  void asked.then(once);
  setTimeout(once, SHOW_WAIT_MS);
}

// The core keeps one conversation on screen: chat_open sets it, chat_close
// clears it, and both run off its main loop. A close sent just before an
// open can land after it and leave the new view unseen (no receipts, its
// unread counting on), so an open waits for the answer of a close on its way.
let closing: Promise<unknown> | null = null;
// The live view: picking another conversation makes it leave at once.
let shown: ThreadState | null = null;
const show = (view: ThreadState | null) => (shown = view);

function opening(
  call: Call,
  key: string,
  asked: () => void = () => {},
  wanted: () => boolean = () => true,
): Promise<ChatLine[]> {
  const open = () => {
    if (!wanted()) return Promise.reject(new Error('not opened'));
    const page = call<ChatLine[]>('chat_open', { key });
    asked();
    return page;
  };
  return closing ? closing.then(open) : open();
}

// The window's content protection; nothing waits for it, and a window
// that cannot take it keeps the page working.
function secure_window(call: Call, on: boolean): void {
  call('secure_window', { on }).catch(() => {});
}

// Sent in this order, the close without waiting for the window's answer:
// the two share nothing. Only the next open waits, for the close.
function close_screen(call: Call, on: boolean): void {
  secure_window(call, on);
  const done = call('chat_close').catch(() => {});
  closing = done;
  void done.finally(() => {
    if (closing === done) closing = null;
  });
}

function take_early(key: string): Early | null {
  if (early?.key !== key) return null;
  const taken = early;
  early = null;
  return taken;
}

export function send_problem_text(problem: unknown): string | null {
  if (problem === 'NotRegistered') return translate('err_not_registered');
  if (problem === 'NotTheirKey') return translate('home_error_title');
  return null;
}

export class ThreadState {
  lines = $state.raw<ChatLine[]>([]);
  composer_text = $state('');
  alert = $state<string | null>(null);
  toast = $state<string | null>(null);
  reached_start = $state(false);
  accepted = $state(false);
  unblocked = $state(false);
  timer = $state.raw<Timer>({ seconds: 0, version: 0 });
  now_ms = $state(0);
  verified = $state(false);
  // Sending more than text.
  attach_open = $state(false);
  camera_open = $state(false);
  locating = $state(false);
  drag_depth = $state(0);
  pressed = $state(false);
  recording = $state(false);
  rec_started_at = $state(0);
  rec_start_x = 0;
  rec_slide = $state(0);
  // Acting on lines and on the conversation.
  dialog = $state<ConfirmDialog | null>(null);
  timer_choice = $state(0);
  delete_target = $state.raw<ChatLine | null>(null);
  forward_target = $state.raw<ChatLine | null>(null);
  copied_id = $state<string | null>(null);
  readonly last_change_at = new SvelteMap<string, number>();
  readonly my_transfer_state = new SvelteMap<string, Shown | null>();

  readonly timer_on = $derived(this.timer.seconds > 0 || this.lines.some((l) => l.ttlSec > 0));

  private readonly deps: Deps;
  private opened = false;
  private early: Change[] = [];
  private stops: (() => void)[] = [];
  private secured: boolean | null = null;
  private polling = false;
  private poll_again = false;
  private toast_timer: ReturnType<typeof setTimeout> | null = null;
  private live = false;
  private rec_timer: ReturnType<typeof setTimeout> | null = null;
  private rec_by_key = false;
  private copied_timer: ReturnType<typeof setTimeout> | null = null;
  private left = false;

  constructor(
    readonly key: string,
    readonly standing: Standing,
    private readonly hooks: Hooks = {},
    deps: Partial<Deps> = {},
  ) {
    this.deps = { ...defaultDeps(), ...deps };
    this.now_ms = this.deps.now();
  }

  get effective_standing(): Standing {
    return this.accepted || this.unblocked ? 'Contact' : this.standing;
  }

  // Creation: everything starts at once, nothing waits for anything else;
  // what the pick began already is taken over.
  start(): void {
    const { call, key } = { call: this.deps.call, key: this.key };
    this.live = true;
    const begun = take_early(key);
    (begun?.timer ?? call<Timer>('chat_timer', { key })).then(
      (timer) => this.take_timer(timer),
      () => {},
    );
    (begun?.contacts ?? call<Contact[]>('contacts')).then(
      (list) => (this.verified = list.some((c) => c.key === key && c.verified)),
      () => {},
    );
    const clock = setInterval(() => (this.now_ms = this.deps.now()), 1000);
    const poll = setInterval(() => void this.poll_my_transfers(true), 3000);
    this.stops.push(() => clearInterval(clock), () => clearInterval(poll));
    show(this);
    (begun?.page ?? opening(call, key)).then(
      (page) => this.opened_with(page),
      (failure) => {
        this.opened = true;
        this.early = [];
        this.alert = chat_failure_text(failure);
      },
    );
    this.stops.push(this.deps.listen<Change>('chat-change', (change) => this.apply_change(change)));
    if (begun) {
      // Its protection is sent already; the events since the pick come first.
      this.secured = begun.secured;
      begun.stop();
      for (const change of begun.changes) this.apply_change(change);
    }
    this.sync_secure();
  }

  // Destruction: protection back to the user's own choice, then close.
  stop(): void {
    if (!this.live) return;
    this.live = false;
    for (const stop of this.stops.splice(0)) stop();
    if (this.toast_timer !== null) clearTimeout(this.toast_timer);
    if (this.copied_timer !== null) clearTimeout(this.copied_timer);
    // A recording whose release never comes would keep the microphone open
    // until the five-minute stop: leaving cancels it.
    if (this.rec_timer !== null) clearTimeout(this.rec_timer);
    this.rec_timer = null;
    if (this.recording) {
      this.recording = false;
      this.pressed = false;
      this.deps
        .call('voice_stop', { key: this.key, name: voice_name(this.rec_started_at), cancel: true })
        .catch(() => {});
    }
    this.leave();
  }

  // Off the core's screen: protection back to the user's own choice, then
  // close; once, whether on the way out or as another view is picked.
  leave(): void {
    if (shown === this) show(null);
    if (this.left) return;
    this.left = true;
    close_screen(this.deps.call, this.deps.screen_security());
  }

  private opened_with(page: ChatLine[]): void {
    if (!this.live) return;
    this.opened = true;
    this.reached_start = page.length < PAGE;
    // Events that came while the page was on its way hold lines the page
    // may lack: they are merged into it, not dropped with the empty list.
    let lines = page;
    for (const change of this.early) {
      lines = merge_lines(lines, change.changed, change.removed, this.reached_start);
    }
    this.early = [];
    this.lines = lines;
    this.sync_secure();
    this.hooks.scroll_to_newest?.();
    void this.poll_my_transfers();
  }

  apply_change(change: Change): void {
    if (!this.live || change.key !== this.key) return;
    if (!this.opened) this.early.push(change);
    const changed = change.changed ?? [];
    const removed = change.removed ?? [];
    this.lines = merge_lines(this.lines, changed, removed, this.reached_start);
    if (removed.length) this.deps.drop_media(this.key, removed);
    const media = changed.filter((l) => l.kind === 'IMAGE' || l.kind === 'FILE');
    if (media.length) {
      const now = this.deps.now();
      for (const line of media) this.last_change_at.set(line.id, now);
      if (media.some((l) => l.mine)) void this.poll_my_transfers();
    }
    if (change.timer) this.timer = change.timer;
    this.sync_secure();
    if (change.news) this.hooks.scroll_to_newest?.();
  }

  take_timer(timer: Timer): void {
    if (!this.live) return;
    this.timer = timer;
    this.sync_secure();
  }

  // The window's content protection follows the timer, on top of the
  // user's own screen security, which a bare "off" would undo. Run after
  // every change of lines or timer, and by the view when the setting moves.
  sync_secure(): void {
    const on = this.timer_on || this.deps.screen_security();
    if (!this.live || on === this.secured) return;
    this.secured = on;
    secure_window(this.deps.call, on);
  }

  // One older page; false when nothing was asked or nothing came.
  async load_older(): Promise<boolean> {
    if (this.reached_start || this.lines.length === 0) return false;
    let page: ChatLine[];
    try {
      page = await this.deps.call<ChatLine[]>('chat_older', {
        key: this.key,
        before: line_micros(this.lines[0]),
      });
    } catch {
      return false;
    }
    if (!this.live) return false;
    this.reached_start = page.length < PAGE;
    this.hooks.before_prepend?.();
    this.lines = prepend_older(this.lines, page);
    this.sync_secure();
    return page.length > 0;
  }

  async send_text(): Promise<void> {
    const text = this.composer_text;
    if (text.trim() === '') return;
    this.composer_text = '';
    this.alert = null;
    this.hooks.after_send?.();
    try {
      const outcome = await this.deps.call<SendOutcome>('chat_send', { key: this.key, text });
      this.took_outcome(outcome);
    } catch (failure) {
      // What was typed meanwhile stays, after the text that came back.
      this.composer_text = this.composer_text === '' ? text : `${text}\n${this.composer_text}`;
      this.alert = chat_failure_text(failure);
    }
  }

  call_peer(): void {
    this.deps.dial(this.key).catch((failure) => (this.alert = dial_failure_text(failure)));
  }

  show_toast(text: string, ms = 4000): void {
    this.toast = text;
    if (this.toast_timer !== null) clearTimeout(this.toast_timer);
    this.toast_timer = setTimeout(() => {
      this.toast_timer = null;
      if (this.toast === text) this.toast = null;
    }, ms);
  }

  private took_outcome(outcome: SendOutcome): void {
    this.lines = merge_lines(this.lines, outcome.lines, [], this.reached_start);
    this.sync_secure();
    this.alert = send_problem_text(outcome.problem);
    this.hooks.scroll_to_newest?.();
    this.hooks.onchanged?.();
  }

  private took_line(line: ChatLine): void {
    this.lines = merge_lines(this.lines, [line], [], this.reached_start);
    this.last_change_at.set(line.id, this.deps.now());
    this.sync_secure();
    this.hooks.scroll_to_newest?.();
    this.hooks.onchanged?.();
  }

  // Photos and files, one after another. The alert is cleared once for the
  // whole call: a failure amid later successes stays visible.
  async send_attachments(files: readonly File[], as_photo: boolean | null): Promise<void> {
    this.alert = null;
    for (const file of files) {
      if (!this.live) return;
      const photo = as_photo ?? is_photo_file(file);
      if (!photo && file.size > FILE_LIMIT) {
        this.alert = translate('err_file_over_limit', size_text(FILE_LIMIT));
        continue;
      }
      try {
        const bytes = new Uint8Array(await file.arrayBuffer());
        const headers: Record<string, string> = { 'x-key': this.key };
        if (!photo) headers['x-name'] = encodeURIComponent(file.name || 'file');
        const line = await this.deps.upload<ChatLine>(photo ? 'chat_send_photo' : 'chat_send_file', bytes, headers);
        if (!this.live) return;
        if (!photo && file.size > DIRECT_ONLY_ABOVE) this.show_toast(translate('file_direct_only_notice'));
        this.took_line(line);
        void this.poll_my_transfers();
      } catch (failure) {
        this.alert = upload_failure_text(failure, photo);
      }
    }
  }

  // Drags carry files onto a contact's conversation only.
  accepts_drag(types: readonly string[]): boolean {
    return this.effective_standing === 'Contact' && types.includes('Files');
  }

  drag_enter(types: readonly string[]): boolean {
    if (!this.accepts_drag(types)) return false;
    this.drag_depth += 1;
    return true;
  }

  drag_leave(): void {
    this.drag_depth = Math.max(0, this.drag_depth - 1);
  }

  dropped(files: readonly File[]): void {
    this.drag_depth = 0;
    if (this.effective_standing === 'Contact' && files.length > 0) void this.send_attachments(files, null);
  }

  async send_location(): Promise<void> {
    this.locating = true;
    this.alert = null;
    try {
      let place: Place;
      try {
        place = await this.deps.call<Place>('location_here');
      } catch (failure) {
        this.alert = location_failure_text(failure);
        return;
      }
      const outcome = await this.deps.call<SendOutcome>('chat_send_location', {
        key: this.key,
        lat: place.lat,
        lon: place.lon,
      });
      this.took_outcome(outcome);
    } catch (failure) {
      this.alert = chat_failure_text(failure);
    } finally {
      this.locating = false;
      this.attach_open = false;
    }
  }

  camera_photo(file: File): void {
    this.camera_open = false;
    void this.send_attachments([file], true);
  }

  async start_recording(x: number, by_key = false): Promise<void> {
    if (this.recording || this.pressed) return;
    this.pressed = true;
    this.rec_by_key = by_key;
    this.rec_start_x = x;
    this.rec_slide = 0;
    this.alert = null;
    try {
      await this.deps.call('voice_start');
    } catch (failure) {
      this.pressed = false;
      if (this.live) this.alert = voice_failure_text(failure);
      return;
    }
    if (!this.live) {
      // The view went away while the recorder started.
      this.pressed = false;
      this.deps.call('voice_stop', { key: this.key, name: voice_name(this.deps.now()), cancel: true }).catch(() => {});
      return;
    }
    this.rec_started_at = this.deps.now();
    this.now_ms = this.rec_started_at;
    this.recording = true;
    this.rec_timer = setTimeout(() => void this.stop_recording(false), VOICE_LONGEST_MS);
    // Released before recording began: a tap, not a hold.
    if (!this.pressed) await this.stop_recording(true, true);
  }

  track_slide(x: number): void {
    if (!this.recording) return;
    this.rec_slide = slide_distance(this.rec_start_x, x, this.deps.rtl());
  }

  async stop_recording(cancel: boolean, with_hint = false): Promise<void> {
    this.pressed = false;
    if (!this.recording) return;
    this.recording = false;
    if (this.rec_timer !== null) clearTimeout(this.rec_timer);
    this.rec_timer = null;
    const cancelled = cancel || this.rec_slide >= SLIDE_CANCEL_PX;
    try {
      const line = await this.deps.call<ChatLine | null>('voice_stop', {
        key: this.key,
        name: voice_name(this.rec_started_at),
        cancel: cancelled,
      });
      if (!this.live) return;
      if (with_hint) this.alert = translate('voice_hold_hint');
      if (line) this.took_line(line);
    } catch (failure) {
      if (this.live) this.alert = voice_failure_text(failure);
    }
  }

  // The button lost the focus during a keyboard recording: its key-up will
  // land elsewhere, so the recording is cancelled as Escape would.
  recorder_blurred(): void {
    if (this.rec_by_key && (this.recording || this.pressed)) void this.stop_recording(true);
  }

  // The line tools.
  retry(): void {
    this.deps.call('chat_retry', { key: this.key }).catch(() => {});
  }

  async save_file(line: ChatLine): Promise<void> {
    try {
      await this.deps.call('chat_file_save', { key: this.key, id: line.id });
      this.show_toast(translate('file_saved'));
    } catch {
      this.alert = translate('err_file_not_saved');
    }
  }

  async copy_line(line: ChatLine): Promise<void> {
    try {
      await this.deps.copy(line.text);
    } catch {
      return;
    }
    this.copied_id = line.id;
    if (this.copied_timer !== null) clearTimeout(this.copied_timer);
    this.copied_timer = setTimeout(() => {
      this.copied_timer = null;
      if (this.copied_id === line.id) this.copied_id = null;
    }, 1500);
  }

  async delete_line(line: ChatLine, everyone: boolean): Promise<void> {
    this.delete_target = null;
    try {
      await this.deps.call('chat_delete', { key: this.key, id: line.id, everyone });
      this.lines = this.lines.filter((l) => l.id !== line.id);
      this.deps.drop_media(this.key, [line.id]);
      this.hooks.onchanged?.();
    } catch (failure) {
      this.alert = chat_failure_text(failure);
    }
  }

  forward_closed(sent: boolean): void {
    this.forward_target = null;
    if (!sent) return;
    this.show_toast(translate('forward_done'), 2000);
    this.hooks.onchanged?.();
  }

  open_timer_dialog(): void {
    this.timer_choice = this.timer.seconds;
    this.dialog = 'timer';
  }

  async set_timer(seconds: number): Promise<void> {
    try {
      const change = await this.deps.call<Change | null>('chat_set_timer', { key: this.key, seconds });
      if (!change) return;
      this.lines = merge_lines(this.lines, change.changed ?? [], change.removed ?? [], this.reached_start);
      if (change.timer) this.timer = change.timer;
      this.sync_secure();
      this.hooks.scroll_to_newest?.();
      this.hooks.onchanged?.();
    } catch (failure) {
      this.alert = chat_failure_text(failure);
    }
  }

  async accept_request(): Promise<void> {
    try {
      await this.deps.call('add_contact', { link: this.key, name: '' });
      this.accepted = true;
      this.hooks.onchanged?.();
    } catch (failure) {
      this.alert = chat_failure_text(failure);
    }
  }

  // A block that failed must not look done: the view stays with the alert.
  async block_person(): Promise<void> {
    this.dialog = null;
    try {
      await this.deps.call('block', { key: this.key });
    } catch {
      this.alert = translate('home_error_title');
      return;
    }
    this.hooks.onchanged?.();
    this.hooks.onback?.();
  }

  // False: no mail program, the person is blocked all the same. A failed
  // command blocked nobody and says so.
  async report_person(): Promise<void> {
    this.dialog = null;
    let opened: boolean;
    try {
      opened = (await this.deps.call<boolean>('report_block', { key: this.key })) === true;
    } catch (failure) {
      this.alert = home_failure_text(failure);
      return;
    }
    this.hooks.onchanged?.();
    if (opened) this.hooks.onback?.();
    else this.alert = translate('report_no_mail_app');
  }

  async unblock_person(): Promise<void> {
    try {
      await this.deps.call('unblock', { key: this.key });
      this.unblocked = true;
      this.hooks.onchanged?.();
    } catch {
      // the blocked panel stays
    }
  }

  async delete_conversation(): Promise<void> {
    this.dialog = null;
    try {
      await this.deps.call('chat_delete_conversation', { key: this.key });
      this.hooks.onchanged?.();
      this.hooks.onback?.();
    } catch (failure) {
      this.alert = chat_failure_text(failure);
    }
  }

  // My unfinished photos and files, one after another. A tick skips while a
  // poll runs; a poll asked for by a change runs once more after it.
  async poll_my_transfers(tick = false): Promise<void> {
    if (this.polling) {
      if (!tick) this.poll_again = true;
      return;
    }
    this.polling = true;
    try {
      do {
        this.poll_again = false;
        const mine = this.lines.filter(
          (l) => l.mine && (l.kind === 'IMAGE' || l.kind === 'FILE') && l.progress < 1,
        );
        for (const line of mine) {
          if (!this.live) return;
          try {
            const shown = await this.deps.call<Shown | null>('chat_transfer_shown', {
              key: this.key,
              id: line.id,
            });
            this.my_transfer_state.set(line.id, shown ?? null);
          } catch {
            // The previous state stays.
          }
        }
      } while (this.poll_again && this.live);
    } finally {
      this.polling = false;
    }
  }
}
