// The camera dialog's logic: which camera to ask for, and the QR reading
// loop that sends a frame at a time.
import { SCAN_EVERY_MS } from './compose';

// The setting's camera when a video input carries its label, else the
// default camera; video only, never sound.
export function camera_constraints(
  devices: readonly { kind: string; label: string; deviceId: string }[] | null,
  wanted: string | null | undefined,
): MediaStreamConstraints {
  const device = wanted ? devices?.find((d) => d.kind === 'videoinput' && d.label === wanted) : undefined;
  return { video: device ? { deviceId: { exact: device.deviceId } } : true, audio: false };
}

// Every interval, unless the last attempt still runs, a frame goes to the
// reader; the first success is reported once, failures are silent.
export class ScanLoop {
  private busy = false;
  private done = false;
  private timer: ReturnType<typeof setInterval> | null = null;

  constructor(
    private readonly capture: () => Promise<Uint8Array | null>,
    private readonly read: (bytes: Uint8Array) => Promise<string>,
    private readonly onscan: (text: string) => void,
    private readonly every = SCAN_EVERY_MS,
  ) {}

  start(): void {
    if (this.timer === null && !this.done) this.timer = setInterval(() => void this.attempt(), this.every);
  }

  stop(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  async attempt(): Promise<void> {
    if (this.busy || this.done) return;
    this.busy = true;
    try {
      const bytes = await this.capture();
      if (!bytes) return;
      const text = await this.read(bytes);
      if (this.done) return;
      this.done = true;
      this.stop();
      this.onscan(text);
    } catch {
      // the next frame tries again
    } finally {
      this.busy = false;
    }
  }
}
