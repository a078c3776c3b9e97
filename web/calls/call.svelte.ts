// The call screen's state apart from its markup: view intake, the screen
// choice, the controls' commands, the 300 ms poll of quality and video,
// verification and full screen.
import { SvelteMap } from 'svelte/reactivity';

import { invoke, listen } from '../shell/bridge';
import { permitted } from '../shell/notify';
import { translate } from '../shell/texts';
import type { Quality, VideoState } from './quality';
import type { Invoke, Listen } from './words';

export type Phase = 'idle' | 'calling' | 'waiting' | 'ringing' | 'connecting' | 'active' | 'reconnecting' | 'ended';

export type CallView = {
  phase: Phase;
  key?: string;
  progress?: string;
  words?: string;
  route?: string;
  sinceMs?: number;
  postQuantum?: boolean;
  audioProblem?: string;
  attempt?: number;
  of?: number;
  moved?: boolean;
  why?: string;
};

export type Screen = 'none' | 'waiting' | 'bar' | 'call';

export const ENDED_DWELL_MS = 2500;
export const DECLINED_NOTICE_MS = 4000;
export const POLL_MS = 300;

export function screen_choice(view: CallView, dismissed: boolean, hidden: boolean): Screen {
  if (view.phase === 'waiting') return 'waiting';
  if (view.phase === 'idle' || dismissed) return 'none';
  if (hidden && view.phase !== 'ended' && view.phase !== 'ringing') return 'bar';
  return 'call';
}

type ContactView = { key: string; name?: string | null; display: string };

// What the screen needs of the page around it; tests stand in for each.
export type Surroundings = {
  call?: Invoke;
  on?: Listen;
  clock?: () => number;
  focused?: () => boolean;
  notify?: () => void;
  // Asks the window for full screen on or off; rejects when refused.
  fullscreen?: (on: boolean) => Promise<void>;
};

function incomingNotification(): void {
  void permitted(false).then(
    (yes) => {
      if (yes) new Notification(translate('notif_incoming_title'), { body: translate('notif_incoming_text') });
    },
    () => {},
  );
}

function windowFullscreen(on: boolean): Promise<void> {
  if (on) return document.documentElement.requestFullscreen();
  return document.fullscreenElement ? document.exitFullscreen() : Promise.resolve();
}

export class CallState {
  view = $state<CallView>({ phase: 'idle' });
  now = $state(0);
  dismissed = $state(false);
  hidden = $state(false);
  muted = $state(false);
  verified = $state(false);
  verifyFailed = $state(false);
  quality = $state<Quality | null>(null);
  video = $state<VideoState | null>(null);
  declinedNotice = $state(false);
  fullscreen = $state(false);
  names = $state<ReadonlyMap<string, string>>(new SvelteMap());
  displays = $state<ReadonlyMap<string, string>>(new SvelteMap());

  private readonly call: Invoke;
  private readonly on: Listen;
  private readonly clock: () => number;
  private readonly focused: () => boolean;
  private readonly notify: () => void;
  private readonly askFullscreen: (on: boolean) => Promise<void>;
  private viewCount = 0;
  private polling = false;
  private declinedTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(s: Surroundings = {}) {
    this.call = s.call ?? invoke;
    this.on = s.on ?? listen;
    this.clock = s.clock ?? Date.now;
    this.focused = s.focused ?? (() => document.hasFocus());
    this.notify = s.notify ?? incomingNotification;
    this.askFullscreen = s.fullscreen ?? windowFullscreen;
    this.now = this.clock();
  }

  get screen(): Screen {
    return screen_choice(this.view, this.dismissed, this.hidden);
  }

  get peerKey(): string | null {
    return this.view.phase === 'idle' || this.view.phase === 'waiting' ? null : (this.view.key ?? null);
  }

  get peerLabel(): string {
    const key = this.peerKey;
    if (key === null) return '';
    return this.names.get(key) ?? key.slice(0, 8).toUpperCase();
  }

  get peerDisplay(): string {
    const key = this.peerKey;
    if (key === null) return '';
    return this.displays.get(key) ?? key.slice(0, 8).toUpperCase();
  }

  get isContact(): boolean {
    const key = this.peerKey;
    return key !== null && this.names.has(key);
  }

  get watching(): boolean {
    return this.view.phase === 'active' && this.video?.peerSending === true;
  }

  get durationMs(): number {
    return this.now - (this.view.sinceMs ?? this.now);
  }

  // start reads the current view, follows "call-state" and runs the clock
  // and the poll; answers the stop action.
  start(): () => void {
    // An event that overtakes the first read is newer than its answer.
    const seen = this.viewCount;
    this.call<CallView>('call_view').then(
      (view) => {
        if (this.viewCount === seen) this.intake(view);
      },
      () => {},
    );
    const stopListening = this.on<CallView>('call-state', (view) => this.intake(view));
    const clock = setInterval(() => (this.now = this.clock()), 1000);
    const poll = setInterval(() => void this.poll(), POLL_MS);
    return () => {
      stopListening();
      clearInterval(clock);
      clearInterval(poll);
      if (this.declinedTimer) clearTimeout(this.declinedTimer);
      if (this.fullscreen) void this.setFullscreen(false);
    };
  }

  intake(view: CallView): void {
    const starting = this.view.phase === 'idle' || this.view.phase === 'ended';
    this.view = view;
    this.now = this.clock();
    this.dismissed = false;
    const count = ++this.viewCount;
    if (starting) {
      this.hidden = false;
      this.muted = false;
      this.verified = false;
      this.verifyFailed = false;
      this.quality = null;
    }
    if (view.phase !== 'idle' && view.phase !== 'waiting' && view.key && !this.names.has(view.key)) {
      void this.loadContacts();
    }
    if (view.phase === 'ringing') {
      this.hidden = false;
      if (!this.focused()) this.notify();
    }
    if (view.phase === 'ended') {
      setTimeout(() => {
        if (this.viewCount === count) this.dismissed = true;
      }, ENDED_DWELL_MS);
    }
    this.leaveFullscreenIfDone();
  }

  private async loadContacts(): Promise<void> {
    try {
      const contacts = await this.call<ContactView[]>('contacts');
      this.names = new SvelteMap(contacts.map((c) => [c.key, c.name ? c.name : c.display]));
      this.displays = new SvelteMap(contacts.map((c) => [c.key, c.display]));
    } catch {
      // The labels fall back to the key.
    }
  }

  answer(): void {
    this.call('call_answer').catch(() => {});
  }

  decline(): void {
    this.call('call_decline').catch(() => {});
  }

  hangup(): void {
    this.call('call_hangup').catch(() => {});
  }

  hide(): void {
    this.hidden = true;
    this.leaveFullscreenIfDone();
  }

  unhide(): void {
    this.hidden = false;
  }

  async toggleMute(): Promise<void> {
    try {
      this.muted = await this.call<boolean>('call_mute', { muted: !this.muted });
    } catch {
      // The shown state stays.
    }
  }

  async setQuality(hd: boolean): Promise<void> {
    try {
      const quality = await this.call<Quality | null>('call_set_quality', { hd });
      if (quality) this.quality = quality;
    } catch {
      // The next poll shows the core's truth.
    }
  }

  // The flag is set only once the contact is stored as verified: a failure
  // keeps the button and says so.
  async verify(): Promise<void> {
    const key = this.peerKey;
    if (key === null || this.verified) return;
    try {
      await this.call('contact_verify', { key });
      this.verified = true;
      this.verifyFailed = false;
    } catch {
      this.verifyFailed = true;
    }
  }

  // One poll of an active call; a tick is skipped while the previous poll
  // still waits, which keeps replies in order.
  async poll(): Promise<void> {
    if (this.view.phase !== 'active') {
      this.video = null;
      this.leaveFullscreenIfDone();
      return;
    }
    if (this.polling) return;
    this.polling = true;
    try {
      try {
        this.quality = await this.call<Quality | null>('call_quality');
      } catch {
        this.quality = null;
      }
      let next: VideoState | null;
      try {
        next = await this.call<VideoState | null>('video_state');
      } catch {
        next = null;
      }
      if (this.view.phase !== 'active') next = null;
      if (next?.share === 'declined' && this.video?.share !== 'declined') this.showDeclined();
      this.video = next;
      this.leaveFullscreenIfDone();
    } finally {
      this.polling = false;
    }
  }

  private showDeclined(): void {
    this.declinedNotice = true;
    if (this.declinedTimer) clearTimeout(this.declinedTimer);
    this.declinedTimer = setTimeout(() => {
      this.declinedNotice = false;
      this.declinedTimer = null;
    }, DECLINED_NOTICE_MS);
  }

  // A control's command, then a poll at once to show its effect.
  async videoCommand(command: string, args: Record<string, unknown> = {}, pollAfter = false): Promise<void> {
    try {
      await this.call(command, args);
    } catch {
      // The next poll shows the truth.
    }
    if (pollAfter) await this.poll();
  }

  toggleCamera(): Promise<void> {
    return this.videoCommand('video_camera', { on: !(this.video?.camera ?? false) }, true);
  }

  answerVideo(accept: boolean): Promise<void> {
    return this.videoCommand('video_answer', { accept }, true);
  }

  // The flag first; a refusal puts it back.
  async setFullscreen(on: boolean): Promise<void> {
    if (on === this.fullscreen) return;
    this.fullscreen = on;
    try {
      await this.askFullscreen(on);
    } catch {
      this.fullscreen = !on;
    }
  }

  toggleFullscreen(): Promise<void> {
    return this.setFullscreen(!this.fullscreen);
  }

  // The window left full screen by itself (the window manager, or a key of
  // the web view): the flag follows the window.
  windowLeftFullscreen(): void {
    this.fullscreen = false;
  }

  private leaveFullscreenIfDone(): void {
    if (this.fullscreen && (!this.watching || this.hidden || this.view.phase !== 'active')) {
      void this.setFullscreen(false);
    }
  }
}
