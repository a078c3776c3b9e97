// The state of one open conversation and everything it does with the core:
// opening and closing, events, paging, sending text, transfer polling and
// the window's content protection. The component draws it.
import { SvelteMap } from 'svelte/reactivity';

import { invoke, listen } from '../shell/bridge';
import { interfaceSettings } from '../shell/settings.svelte';
import { translate } from '../shell/texts';
import { dial, dial_failure_text } from '../calls/words';
import {
  line_micros,
  merge_lines,
  prepend_older,
  type Change,
  type ChatLine,
  type SendOutcome,
  type Timer,
} from './lines';
import { media_cache, type Shown } from './media';
import { chat_failure_text } from './names';

export const PAGE = 100;

export type Standing = 'Contact' | 'Request' | 'Blocked';

export type Call = <T>(name: string, args?: Record<string, unknown>) => Promise<T>;
export type Listen = <T>(name: string, handler: (payload: T) => void) => () => void;

export type Deps = {
  call: Call;
  listen: Listen;
  // The user's own screen security, kept whatever the conversation does.
  screen_security: () => boolean;
  now: () => number;
  drop_media: (key: string, ids: readonly string[]) => void;
  dial: (key: string) => Promise<unknown>;
};

export type Hooks = {
  scroll_to_newest?: () => void;
  before_prepend?: () => void;
  after_send?: () => void;
  onchanged?: () => void;
};

const defaultDeps = (): Deps => ({
  call: invoke as Call,
  listen,
  screen_security: () => interfaceSettings.current.screenSecurity === true,
  now: () => Date.now(),
  drop_media: (key, ids) => media_cache.drop(key, ids),
  dial,
});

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

  // Creation: everything starts at once, nothing waits for anything else.
  start(): void {
    const { call, key } = { call: this.deps.call, key: this.key };
    this.live = true;
    call<Timer>('chat_timer', { key }).then(
      (timer) => this.set_timer(timer),
      () => {},
    );
    call<{ key: string; verified: boolean }[]>('contacts').then(
      (list) => (this.verified = list.some((c) => c.key === key && c.verified)),
      () => {},
    );
    const clock = setInterval(() => (this.now_ms = this.deps.now()), 1000);
    const poll = setInterval(() => void this.poll_my_transfers(true), 3000);
    this.stops.push(() => clearInterval(clock), () => clearInterval(poll));
    call<ChatLine[]>('chat_open', { key }).then(
      (page) => this.opened_with(page),
      (failure) => {
        this.opened = true;
        this.early = [];
        this.alert = chat_failure_text(failure);
      },
    );
    this.stops.push(this.deps.listen<Change>('chat-change', (change) => this.apply_change(change)));
    this.sync_secure();
  }

  // Destruction: protection back to the user's own choice, then close.
  stop(): void {
    if (!this.live) return;
    this.live = false;
    for (const stop of this.stops.splice(0)) stop();
    if (this.toast_timer !== null) clearTimeout(this.toast_timer);
    const { call } = this.deps;
    call('secure_window', { on: this.deps.screen_security() })
      .catch(() => {})
      .finally(() => call('chat_close').catch(() => {}));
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

  set_timer(timer: Timer): void {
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
    this.deps.call('secure_window', { on }).catch(() => {});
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
      this.lines = merge_lines(this.lines, outcome.lines, [], this.reached_start);
      this.sync_secure();
      this.alert = send_problem_text(outcome.problem);
      this.hooks.scroll_to_newest?.();
      this.hooks.onchanged?.();
    } catch (failure) {
      // What was typed meanwhile stays, after the text that came back.
      this.composer_text = this.composer_text === '' ? text : `${text}\n${this.composer_text}`;
      this.alert = chat_failure_text(failure);
    }
  }

  call_peer(): void {
    this.deps.dial(this.key).catch((failure) => (this.alert = dial_failure_text(failure)));
  }

  show_toast(text: string): void {
    this.toast = text;
    if (this.toast_timer !== null) clearTimeout(this.toast_timer);
    this.toast_timer = setTimeout(() => {
      this.toast_timer = null;
      if (this.toast === text) this.toast = null;
    }, 4000);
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
