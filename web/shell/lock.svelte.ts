// The app lock: the interface hides behind the lock screen when the user
// comes back after the chosen time away, and opens only once the system has
// confirmed the user. Also the private copy of secrets.
import { failureText, invoke } from './bridge';
import { interfaceSettings, type InterfaceSettings } from './settings.svelte';

export const lockDelays: Record<string, number> = {
  '1m': 60000,
  '5m': 300000,
  '15m': 900000,
  '30m': 1800000,
  '1h': 3600000,
};

export const lockChoices = ['1m', '5m', '15m', '30m', '1h'] as const;

// lockAfterMs: the delay of a timeout value; any other value counts as "1m".
export function lockAfterMs(value: unknown): number {
  return typeof value === 'string' && Object.hasOwn(lockDelays, value) ? lockDelays[value] : lockDelays['1m'];
}

// lockDue: the user left at awayAt and is back at now.
export function lockDue(awayAt: number | null, now: number, timeout: unknown): boolean {
  return awayAt !== null && now - awayAt >= lockAfterMs(timeout);
}

type Invoke = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

// What the lock listens to; the page's own window and document by default.
export type Watch = {
  onAway: (handler: () => void) => void;
  onBack: (handler: () => void) => void;
};

function pageWatch(): Watch {
  return {
    onAway(handler) {
      document.addEventListener('visibilitychange', () => {
        if (document.visibilityState === 'hidden') handler();
      });
      window.addEventListener('blur', handler);
    },
    onBack(handler) {
      document.addEventListener('visibilitychange', () => {
        if (document.visibilityState === 'visible') handler();
      });
      window.addEventListener('focus', handler);
    },
  };
}

export class LockState {
  locked = $state(false);
  available = $state<boolean | null>(null);
  failure = $state<string | null>(null);
  awayAt: number | null = null;
  starting: Promise<void> | null = null;

  constructor(
    private readonly settings: Pick<InterfaceSettings, 'start' | 'ready' | 'current'> = interfaceSettings,
    private readonly call: Invoke = invoke,
    private readonly watch: () => Watch = pageWatch,
    private readonly now: () => number = Date.now,
  ) {}

  start(): Promise<void> {
    this.starting ??= this.begin();
    return this.starting;
  }

  private async begin(): Promise<void> {
    try {
      this.available = (await this.call<boolean>('app_lock_available')) === true;
    } catch {
      this.available = false;
    }
    this.settings.start();
    await this.settings.ready;
    if (this.settings.current.appLock === true && this.available) this.locked = true;
    const events = this.watch();
    events.onAway(() => this.away());
    events.onBack(() => this.back());
  }

  away(): void {
    this.awayAt ??= this.now();
  }

  back(): void {
    const s = this.settings.current;
    if (s.appLock === true && this.available === true && lockDue(this.awayAt, this.now(), s.appLockTimeout)) {
      this.locked = true;
    }
    this.awayAt = null;
  }

  // check confirms the user for a guarded step; it never changes locked.
  async check(reason: string): Promise<boolean> {
    this.failure = null;
    try {
      return (await this.call<boolean>('app_unlock', { reason })) === true;
    } catch (failure) {
      this.failure = failureText(failure);
      return false;
    }
  }

  async unlock(reason: string): Promise<void> {
    this.failure = null;
    try {
      if ((await this.call<boolean>('app_unlock', { reason })) === true) this.locked = false;
    } catch (failure) {
      this.failure = failureText(failure);
    }
  }
}

export const lockState = new LockState();

// copySecret: the core's private clipboard, else the web clipboard.
export async function copySecret(
  text: string,
  call: Invoke = invoke,
  webClipboard: (text: string) => Promise<void> = (t) => navigator.clipboard.writeText(t),
): Promise<void> {
  try {
    await call('copy_secret', { text });
  } catch {
    await webClipboard(text);
  }
}
