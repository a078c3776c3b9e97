// InterfaceSettings: the page's copy of the user's settings record. Written
// whole on every change; the core's answer (or its failure) decides.
import { failureText, invoke, listen } from './bridge';
import { paint } from './palette';

export type Proxy = { kind: string; host: string; port: number; username: string; password: string };
export type Settings = Record<string, unknown> & { proxy: Proxy };

const defaultProxy = (): Proxy => ({ kind: 'none', host: '', port: 0, username: '', password: '' });

export const defaults = (): Settings => ({
  callQuality: 'auto_hd',
  skin: 'ostrelid',
  night: 'system',
  endTone: true,
  ringtone: 'classic',
  ringtoneFile: null,
  ringVolume: 80,
  ringLouder: false,
  ringback: true,
  ringOutput: null,
  microphone: null,
  speaker: null,
  camera: null,
  messagePreview: false,
  unreadBadge: true,
  visibleOnWifi: true,
  showCarrier: false,
  readReceipts: true,
  silenceUnknown: false,
  alwaysRelay: false,
  screenSecurity: false,
  appLock: false,
  appLockTimeout: '1m',
  proxy: defaultProxy(),
  language: null,
  startAtLogin: true,
});

export class InterfaceSettings {
  current = $state<Settings>(defaults());
  failure = $state<string | null>(null);
  systemDark = false;
  started = false;
  private resolveReady!: () => void;
  ready: Promise<void> = new Promise((resolve) => (this.resolveReady = resolve));

  start(): void {
    if (this.started) return;
    this.started = true;
    const query = window.matchMedia?.('(prefers-color-scheme: dark)');
    this.systemDark = query?.matches ?? false;
    query?.addEventListener('change', (event) => {
      this.systemDark = event.matches;
      this.paint();
    });
    this.paint();
    invoke<Settings>('settings_get')
      .then((record) => this.take(record))
      .catch(() => {})
      .finally(() => this.resolveReady());
    listen<Settings>('settings-change', (record) => this.take(record));
  }

  take(record: Partial<Settings> | null): void {
    const given = record ?? {};
    const proxy = given.proxy ? { ...defaultProxy(), ...given.proxy } : defaultProxy();
    this.current = { ...defaults(), ...given, proxy };
    this.paint();
  }

  adopt(record: Partial<Settings>): void {
    this.take(record);
    this.failure = null;
  }

  paint(): void {
    if (typeof document === 'undefined') return;
    paint(document.documentElement, this.current.skin, this.current.night, this.systemDark);
  }

  async update(patch: Partial<Settings>): Promise<void> {
    const before = this.current;
    this.take({ ...before, ...patch });
    const shown = this.current;
    // The record goes whole: before the first load it would carry defaults
    // over what is stored (the proxy password among them).
    if (this.started) await this.ready;
    // A load or an event in between replaced the record: build on it.
    const previous = this.current === shown ? before : this.current;
    const next = { ...previous, ...patch } as Settings;
    this.take(next);
    try {
      const answered = await invoke<Settings>('settings_set', { next });
      this.take(answered);
      this.failure = null;
    } catch (failure) {
      this.take(previous);
      this.failure = failureText(failure);
    }
  }
}

export const interfaceSettings = new InterfaceSettings();
