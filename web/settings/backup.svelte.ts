// The backup panel's states apart from the markup: the gate, the export
// with its one-time code, the import with its kind check and code entry,
// and the failures as text.
import type { Call, Lock } from '../people/identity.svelte';
import { failureText, invoke } from '../shell/bridge';
import { copySecret, lockState } from '../shell/lock.svelte';
import { translate } from '../shell/texts';
import { isTransferCode, normalizeTransferCode } from '../shell/transfer';

// What the page keeps of an export's answer: never the code.
export type ExportedBackup = { path: string; messages: number; calls: number; contacts: number };
// The answer names pictures it had to leave out only when there were some.
type ExportAnswer = ExportedBackup & { code?: string; photosLeftOut?: number };
export type Restored = { messages: number; calls: number; contacts: number };

const copiedMs = 2000;

const kindTexts: Record<string, string> = {
  NotABackup: 'backup_not_a_backup',
  TooNew: 'backup_too_new',
  WrongCode: 'backup_wrong_code',
  Damaged: 'backup_damaged',
};

export function backupFailureText(failure: unknown): string {
  if (failure && typeof failure === 'object' && 'kind' in failure) {
    const { kind, detail } = failure as { kind: unknown; detail?: unknown };
    if (typeof kind === 'string' && Object.hasOwn(kindTexts, kind)) return translate(kindTexts[kind]);
    if (kind === 'NotSaved' || kind === 'Unavailable') return typeof detail === 'string' ? detail : String(detail ?? kind);
  }
  return failureText(failure);
}

// backupGate: passes at once where the system cannot confirm the user,
// else only on the system's yes; a refusal or failure stops silently.
export async function backupGate(lock: Lock): Promise<boolean> {
  try {
    await lock.start();
    if (lock.available === false) return true;
    return await lock.check(translate('backup_unlock_body'));
  } catch {
    return false;
  }
}

function counts(answer: Restored): [number, number, number] {
  return [Number(answer.messages), Number(answer.calls), Number(answer.contacts)];
}

export class BackupPanelState {
  code = $state<string | null>(null);
  kept = $state(false);
  exported = $state.raw<ExportedBackup | null>(null);
  copied = $state(false);
  importFile = $state.raw<Uint8Array | null>(null);
  codeField = $state('');
  working = $state(false);
  status = $state<string | null>(null);
  // Beside the status line after an export that could not take every photo.
  leftOut = $state<string | null>(null);
  error = $state<string | null>(null);
  readonly canSave = $derived(this.code !== null && this.kept && !this.working);
  readonly canImport = $derived(isTransferCode(this.codeField) && !this.working);
  // The status line waits for both export dialogs to close; the error line
  // moves into the code entry dialog while that is open.
  readonly statusShown = $derived(this.code === null && this.exported === null ? this.status : null);
  readonly leftOutShown = $derived(this.code === null && this.exported === null ? this.leftOut : null);
  readonly errorShown = $derived(this.importFile === null ? this.error : null);

  constructor(
    private readonly call: Call = invoke as Call,
    private readonly lock: Lock = lockState,
    private readonly copy: (text: string) => Promise<void> = (text) => copySecret(text),
  ) {}

  async exportBackup(): Promise<void> {
    this.status = null;
    this.leftOut = null;
    this.error = null;
    if (!(await backupGate(this.lock))) return;
    try {
      this.code = await this.call<string>('backup_code');
      this.kept = false;
      this.copied = false;
    } catch {
      // No code, no dialog, nothing shown.
    }
  }

  // Each press starts its own timer.
  async copyCode(): Promise<void> {
    const code = this.code;
    if (code === null) return;
    await this.copy(code);
    this.copied = true;
    setTimeout(() => (this.copied = false), copiedMs);
  }

  // However the code dialog closes, the code is gone for good.
  forgetCode(): void {
    this.code = null;
    this.kept = false;
    this.copied = false;
  }

  async save(): Promise<void> {
    const code = this.code;
    if (code === null || !this.canSave) return;
    this.working = true;
    try {
      const answer = await this.call<ExportAnswer>('backup_export', { code });
      this.exported = { path: String(answer.path), messages: answer.messages, calls: answer.calls, contacts: answer.contacts };
      this.status = translate('backup_exported', ...counts(answer));
      const leftOut = Number(answer.photosLeftOut ?? 0);
      this.leftOut = leftOut > 0 ? translate('backup_photos_left_out', leftOut) : null;
      this.error = null;
      this.forgetCode();
    } catch (failure) {
      this.error = translate('backup_export_failed', backupFailureText(failure));
    } finally {
      this.working = false;
    }
  }

  closeSaved(): void {
    this.exported = null;
  }

  async choose(file: Blob): Promise<void> {
    this.status = null;
    this.leftOut = null;
    this.error = null;
    const bytes = new Uint8Array(await file.arrayBuffer());
    let kind = 'unknown';
    try {
      // The kind is told by the first four bytes alone.
      kind = await this.call<string>('backup_kind', bytes.slice(0, 4));
    } catch {
      kind = 'unknown';
    }
    if (kind === 'unknown') {
      this.error = translate('backup_not_a_backup');
    } else if (kind === 'plain') {
      await this.importBytes(bytes, '');
    } else {
      this.importFile = bytes;
      this.codeField = '';
    }
  }

  cancelImport(): void {
    this.importFile = null;
    this.codeField = '';
  }

  async importWithCode(): Promise<void> {
    const file = this.importFile;
    if (file === null || !this.canImport) return;
    await this.importBytes(file, this.codeField);
  }

  private async importBytes(bytes: Uint8Array, code: string): Promise<void> {
    this.error = null;
    if (!(await backupGate(this.lock))) return;
    this.working = true;
    try {
      const restored = await this.call<Restored>('backup_import', bytes, { code: normalizeTransferCode(code) });
      this.cancelImport();
      this.status = translate('backup_imported', ...counts(restored));
    } catch (failure) {
      this.error = backupFailureText(failure);
    } finally {
      this.working = false;
    }
  }
}
