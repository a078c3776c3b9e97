// The sounds card's logic: the ringtone select, music upload, previews with
// their timer, and the device selects.
import type { Settings } from '../shell/settings.svelte';

export type Call = <T>(command: string, args?: Record<string, unknown> | Uint8Array, headers?: Record<string, string>) => Promise<T>;
export type Which = 'ring' | 'ringback' | 'ended';

export const ringtones = [
  { id: 'classic', title: 'desktop_ringtone_classic' },
  { id: 'chime', title: 'desktop_ringtone_chime' },
  { id: 'pulse', title: 'desktop_ringtone_pulse' },
  { id: 'marimba', title: 'desktop_ringtone_marimba' },
  { id: 'bell', title: 'desktop_ringtone_bell' },
  { id: 'custom', title: 'desktop_ringtone_music' },
] as const;

export const previews: readonly { which: Which; title: string }[] = [
  { which: 'ring', title: 'desktop_sound_play_ring' },
  { which: 'ringback', title: 'desktop_sound_play_ringback' },
  { which: 'ended', title: 'desktop_sound_play_ended' },
];

export const musicAccept = '.mp3,.m4a,.aac,.mp4,.wav,.flac,.ogg,.oga,audio/*';
// The core refuses larger music too, but only after the page has read it
// whole: a long video also matches the chooser's filter.
export const musicLimit = 41_943_040;
export const previewMs = 12_000;

export type DeviceOption = { value: string; label: string | null };

// deviceOptions: the default (label null: the caller's text), the listed
// names in order, then a stored name that is not listed so it stays shown.
export function deviceOptions(names: readonly string[], stored: unknown): { options: DeviceOption[]; selected: string } {
  const options: DeviceOption[] = [{ value: '', label: null }, ...names.map((name) => ({ value: name, label: name }))];
  const selected = typeof stored === 'string' ? stored : '';
  if (selected !== '' && !names.includes(selected)) options.push({ value: selected, label: selected });
  return { options, selected };
}

export const deviceValue = (chosen: string): string | null => (chosen === '' ? null : chosen);

export function ringtoneShown(record: Settings, asking: boolean): string {
  return asking ? 'custom' : String(record.ringtone);
}

// ringtoneChoice: "custom" without stored music asks for music and writes
// nothing; anything else ends asking and writes the value.
export function ringtoneChoice(value: string, record: Settings): { asking: boolean; write: string | null } {
  if (value === 'custom' && !record.ringtoneFile) return { asking: true, write: null };
  return { asking: false, write: value };
}

export function ringtoneFailureText(failure: unknown): string {
  const kind = failure && typeof failure === 'object' && 'kind' in failure ? (failure as { kind: unknown }).kind : null;
  switch (kind) {
    case 'NotMusic':
      return 'desktop_ringtone_not_music';
    case 'TooBig':
      return 'desktop_ringtone_too_big';
    case 'TooShort':
      return 'desktop_ringtone_too_short';
    default:
      return 'desktop_ringtone_cannot_play';
  }
}

type Store = { current: Settings; update(patch: Partial<Settings>): Promise<void>; adopt(record: Partial<Settings>): void };
type Timers = { set: (run: () => void, ms: number) => unknown; clear: (id: unknown) => void };
const realTimers: Timers = {
  set: (run, ms) => setTimeout(run, ms),
  clear: (id) => clearTimeout(id as ReturnType<typeof setTimeout>),
};

export type MusicFile = { name: string; size: number; bytes(): Promise<Uint8Array> };

export class Sounds {
  microphones = $state<string[]>([]);
  speakers = $state<string[]>([]);
  cameras = $state<string[]>([]);
  asking = $state(false);
  error = $state<string | null>(null);
  playing = $state<Which | null>(null);
  private timer: unknown = null;

  constructor(
    private readonly store: Store,
    private readonly call: Call,
    private readonly timers: Timers = realTimers,
  ) {}

  async loadDevices(): Promise<void> {
    try {
      const answer = await this.call<{ microphones?: string[]; speakers?: string[]; cameras?: string[] }>('devices_list');
      this.microphones = answer?.microphones ?? [];
      this.speakers = answer?.speakers ?? [];
      this.cameras = answer?.cameras ?? [];
    } catch {
      // Only the default and the stored names are offered.
    }
  }

  chooseRingtone(value: string): void {
    this.error = null;
    const { asking, write } = ringtoneChoice(value, this.store.current);
    this.asking = asking;
    if (write !== null) void this.store.update({ ringtone: write });
  }

  async chooseMusic(file: MusicFile | undefined): Promise<void> {
    if (!file) return;
    this.error = null;
    if (file.size > musicLimit) {
      this.asking = false;
      this.error = ringtoneFailureText({ kind: 'TooBig' });
      return;
    }
    try {
      const bytes = await file.bytes();
      const record = await this.call<Settings>('ringtone_set', bytes, { name: encodeURIComponent(file.name) });
      this.asking = false;
      this.store.adopt(record);
    } catch (failure) {
      this.asking = false;
      this.error = ringtoneFailureText(failure);
    }
  }

  async preview(which: Which): Promise<void> {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
    if (this.playing === which) {
      this.playing = null;
      this.call('sound_preview_stop').catch(() => {});
      return;
    }
    this.playing = which;
    this.timer = this.timers.set(() => {
      this.timer = null;
      this.playing = null;
    }, previewMs);
    try {
      await this.call('sound_preview', { which });
    } catch {
      // Only this preview's own failure returns its button.
      if (this.playing === which) this.playing = null;
    }
  }
}
