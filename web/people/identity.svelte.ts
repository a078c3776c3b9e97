// The own card, the identity move (export, import, restart) and the
// recovery screen's new identity: their states apart from the markup, so
// that the gate, the dialogs and the failures can be tested.
import { invoke, type Args } from '../shell/bridge';
import { copySecret, lockState } from '../shell/lock.svelte';
import { translate } from '../shell/texts';
import { isTransferCode, normalizeTransferCode } from '../shell/transfer';
import { peopleFailureText } from './codes';

export type MeCard = {
  key: string;
  display: string;
  code: string;
  uri: string;
  words: string;
  qr: { size: number; dark: boolean[] };
};
export type ExportedIdentity = { path: string; code: string };

export type Call = <T>(name: string, args?: Args | Uint8Array, headers?: Record<string, string>) => Promise<T>;
// What the move needs of the app lock.
export type Lock = { start(): Promise<void>; readonly available: boolean | null; check(reason: string): Promise<boolean> };

const copiedMs = 2000;

// The QR picture's dark modules as unit squares: column and row.
export function qrModules(qr: MeCard['qr']): { x: number; y: number }[] {
  const out: { x: number; y: number }[] = [];
  qr.dark.forEach((dark, i) => {
    if (dark) out.push({ x: i % qr.size, y: Math.floor(i / qr.size) });
  });
  return out;
}

// fileName: what follows the path's last "/" or "\".
export function fileName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
}

export class MeState {
  card = $state.raw<MeCard | null>(null);
  failure = $state<string | null>(null);
  copied = $state<'code' | 'link' | null>(null);

  constructor(
    private readonly call: Call = invoke as Call,
    private readonly copy: (text: string) => Promise<void> = (text) => navigator.clipboard.writeText(text),
  ) {}

  start(): void {
    this.call<MeCard>('me').then(
      (card) => (this.card = card),
      (failure) => (this.failure = peopleFailureText(failure)),
    );
  }

  // Every press starts its own timer, which clears whichever button holds
  // the confirmation when it ends.
  async press(which: 'code' | 'link'): Promise<void> {
    if (!this.card) return;
    await this.copy(which === 'code' ? this.card.code : this.card.uri);
    this.copied = which;
    setTimeout(() => (this.copied = null), copiedMs);
  }
}

export class IdentityMoveState {
  exported = $state.raw<ExportedIdentity | null>(null);
  codeCopied = $state(false);
  file = $state.raw<Uint8Array | null>(null);
  code = $state('');
  importing = $state(false);
  imported = $state(false);
  error = $state<string | null>(null);
  readonly canImport = $derived(isTransferCode(this.code) && !this.importing);
  private copiedTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly call: Call = invoke as Call,
    private readonly lock: Lock = lockState,
    private readonly copy: (text: string) => Promise<void> = (text) => copySecret(text),
  ) {}

  // The gate before any move: the system's own check of the user, or no
  // move at all where there is none.
  private async pass(): Promise<boolean> {
    await this.lock.start();
    if (this.lock.available !== true) {
      this.error = translate('desktop_identity_need_lock');
      return false;
    }
    try {
      return await this.lock.check(translate('identity_unlock_body'));
    } catch {
      return false;
    }
  }

  async exportIdentity(): Promise<void> {
    this.error = null;
    if (!(await this.pass())) return;
    try {
      this.exported = await this.call<ExportedIdentity>('identity_export');
    } catch (failure) {
      this.error = translate('identity_export_failed', peopleFailureText(failure));
    }
  }

  async copyCode(): Promise<void> {
    const exported = this.exported;
    if (!exported) return;
    await this.copy(exported.code);
    this.codeCopied = true;
    if (this.copiedTimer !== null) clearTimeout(this.copiedTimer);
    this.copiedTimer = setTimeout(() => (this.codeCopied = false), copiedMs);
  }

  // However the code dialog closes, the code is gone.
  forgetExport(): void {
    this.exported = null;
    this.codeCopied = false;
  }

  async choose(file: Blob): Promise<void> {
    this.error = null;
    if (!(await this.pass())) return;
    this.file = new Uint8Array(await file.arrayBuffer());
    this.code = '';
  }

  cancelImport(): void {
    this.file = null;
    this.code = '';
    this.error = null;
  }

  async importFile(): Promise<void> {
    const file = this.file;
    if (!file || !this.canImport) return;
    this.error = null;
    this.importing = true;
    try {
      await this.call('identity_import', file, { code: normalizeTransferCode(this.code) });
      this.file = null;
      this.code = '';
      this.imported = true;
    } catch (failure) {
      this.error = peopleFailureText(failure);
    } finally {
      this.importing = false;
    }
  }

  // The "identity moved" dialog, closed in any way.
  restart(): void {
    this.call('app_restart').catch(() => {});
  }
}

export class RecoveryState {
  confirmOpen = $state(false);
  working = $state(false);
  error = $state<string | null>(null);

  constructor(private readonly call: Call = invoke as Call) {}

  async startNew(): Promise<void> {
    this.working = true;
    this.error = null;
    try {
      await this.call('identity_start_over');
      await this.call('app_restart');
    } catch {
      this.error = translate('recovery_failed');
      this.confirmOpen = false;
    } finally {
      this.working = false;
    }
  }
}
