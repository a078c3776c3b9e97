// The diagnostic report dialog: open while there is a report.
import type { Call } from './sounds.svelte';

export class Report {
  text = $state<string | null>(null);
  copied = $state(false);

  constructor(
    private readonly call: Call,
    private readonly write: (text: string) => Promise<void> = (text) => navigator.clipboard.writeText(text),
  ) {}

  async share(): Promise<void> {
    try {
      const text = await this.call<string>('diagnostics_report');
      if (typeof text !== 'string') return;
      this.text = text;
      this.copied = false;
    } catch {
      // Nothing opens.
    }
  }

  async copy(): Promise<void> {
    const text = this.text;
    if (text === null) return;
    try {
      await this.write(text);
      this.copied = true;
    } catch {
      // A clipboard that refuses shows nothing.
    }
  }

  close(): void {
    this.text = null;
  }
}
