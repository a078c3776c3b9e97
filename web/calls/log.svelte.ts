// The call log's state apart from its markup: loads, the direction filter,
// call back, removal and the time line.
import { invoke, listen } from '../shell/bridge';
import { interfaceLanguage, translate } from '../shell/texts';
import type { CallView } from './call.svelte';
import { call_duration, dial, dial_failure_text, type Invoke, type Listen } from './words';

export type Direction = 'MISSED' | 'RECEIVED' | 'DIALED';

export type CallEntry = {
  id: string;
  key: string;
  name: string | null;
  display: string;
  direction: Direction;
  atMs: number;
  durationSec: number;
  standing: 'Contact' | 'Request' | 'Blocked';
};

export const MAX_ROWS = 30;

export function shown_entries(entries: readonly CallEntry[], direction: Direction): CallEntry[] {
  return entries.filter((e) => e.direction === direction).slice(0, MAX_ROWS);
}

export function entry_label(entry: CallEntry): string {
  return entry.name ?? entry.display;
}

// A load failure: a text detail as it stands, a record without one as the
// general error, a text failure as it is.
export function log_failure_text(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  if (failure && typeof failure === 'object') {
    const detail = (failure as { detail?: unknown }).detail;
    if (typeof detail === 'string') return detail;
  }
  return translate('home_error_title');
}

// relative_time: minutes below an hour, then hours, then days, the last two
// with the clock time; halves round upward.
export function relative_time(atMs: number, nowMs: number, language: string = interfaceLanguage): string {
  const words = new Intl.RelativeTimeFormat(language, { numeric: 'auto' });
  const m = Math.round((atMs - nowMs) / 60000) || 0;
  if (Math.abs(m) < 60) return words.format(m, 'minute');
  const clock = new Intl.DateTimeFormat(language, { hour: '2-digit', minute: '2-digit' }).format(atMs);
  const h = Math.round(m / 60) || 0;
  if (Math.abs(h) < 24) return `${words.format(h, 'hour')} · ${clock}`;
  return `${words.format(Math.round(h / 24) || 0, 'day')} · ${clock}`;
}

export function time_line(entry: CallEntry, nowMs: number, language: string = interfaceLanguage): string {
  const when = relative_time(entry.atMs, nowMs, language);
  return entry.durationSec > 0 ? `${when} · ${call_duration(entry.durationSec * 1000)}` : when;
}

export class CallLogState {
  entries = $state<CallEntry[] | null>(null);
  direction = $state<Direction>('MISSED');
  failure = $state<string | null>(null);
  removing = $state<CallEntry | null>(null);

  constructor(
    private readonly call: Invoke = invoke,
    private readonly on: Listen = listen,
  ) {}

  get shown(): CallEntry[] | null {
    return this.entries === null ? null : shown_entries(this.entries, this.direction);
  }

  start(): () => void {
    void this.load();
    return this.on<CallView>('call-state', (view) => {
      if (view.phase === 'ended' || view.phase === 'idle') void this.load();
    });
  }

  async load(): Promise<void> {
    try {
      this.entries = await this.call<CallEntry[]>('call_log');
      this.failure = null;
    } catch (failure) {
      this.failure = log_failure_text(failure);
    }
  }

  async callBack(entry: CallEntry): Promise<void> {
    if (entry.standing !== 'Contact') return;
    try {
      await dial(entry.key, this.call);
    } catch (failure) {
      this.failure = dial_failure_text(failure);
    }
  }

  ready(): void {
    this.call('call_wait').catch(() => {});
  }

  async remove(): Promise<void> {
    const entry = this.removing;
    this.removing = null;
    if (!entry) return;
    try {
      await this.call('call_log_delete', { id: entry.id });
    } catch {
      // The reload shows the real state.
    }
    await this.load();
  }
}
