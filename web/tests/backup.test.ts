import { afterEach, describe, expect, it, vi } from 'vitest';

import type { Call } from '../people/identity.svelte';
import { backupFailureText, backupGate, BackupPanelState } from '../settings/backup.svelte';
import { tables } from '../shell/texts';
import { Failed, lockOf } from './chat_fixture';

const en = tables.en;
const code = 'ABCD-EFGH-JKMN-PQRS-TVWX';

describe('backupFailureText', () => {
  it.each([
    [{ kind: 'NotABackup' }, 'That file is not a Ostrelid backup'],
    [{ kind: 'TooNew' }, 'That backup was made by a newer Ostrelid; update this app first'],
    [{ kind: 'WrongCode' }, 'That code does not open this backup'],
    [{ kind: 'Damaged' }, 'This backup is damaged or incomplete, so nothing was imported'],
    [{ kind: 'NotSaved', detail: 'unknown path' }, 'unknown path'],
    [{ kind: 'Unavailable', detail: 'Unavailable("no keyring")' }, 'Unavailable("no keyring")'],
    [{ kind: 'Io', detail: 'disk full' }, 'disk full'],
    ['Command backup_kind not found', 'Command backup_kind not found'],
  ])('%j', (failure, text) => {
    expect(backupFailureText(failure)).toBe(text);
  });
});

describe('backupGate', () => {
  it.each([
    [false, true, true, 0],
    [true, true, true, 1],
    [true, false, false, 1],
    [true, 'throw', false, 1],
  ] as const)('available %s, check answers %s: passes %s', async (available, allow, passes, asked) => {
    const lock = lockOf(available, allow);
    expect(await backupGate(lock)).toBe(passes);
    expect(lock.reasons).toEqual(Array(asked).fill(en.backup_unlock_body));
  });
});

// A bridge stand-in: answers per command (a value, a Failed, or a function
// of the body and headers), every call recorded as sent.
function bridge(answers: Record<string, unknown>) {
  const sent: { name: string; args: unknown; headers?: Record<string, string> }[] = [];
  const call = (async (name: string, args?: unknown, headers?: Record<string, string>) => {
    sent.push({ name, args, headers });
    let answer = answers[name];
    if (typeof answer === 'function') answer = answer(args, headers);
    if (answer instanceof Failed) throw answer.failure;
    if (answer === undefined) throw { kind: 'Unknown' };
    return answer;
  }) as Call;
  return { sent, call, names: () => sent.map((s) => s.name) };
}

function panelOf(answers: Record<string, unknown>, lock = lockOf(false)) {
  const core = bridge(answers);
  const copied: string[] = [];
  const panel = new BackupPanelState(core.call, lock, async (text) => void copied.push(text));
  return { core, panel, copied, lock };
}

const file = (bytes: number[]) => new Blob([new Uint8Array(bytes)]);
const sealedBytes = [79, 84, 66, 75, 2, 0, 0, 0, 9, 9];

describe('BackupPanelState', () => {
  afterEach(() => vi.useRealTimers());

  it('a refused gate sends nothing, for export and import alike', async () => {
    const { core, panel, lock } = panelOf({ backup_code: code, backup_kind: 'plain', backup_import: {} }, lockOf(true, false));
    await panel.exportBackup();
    await panel.choose(file([80, 75, 3, 4]));
    expect(core.names()).toEqual(['backup_kind']);
    expect(lock.reasons).toHaveLength(2);
    expect([panel.code, panel.status, panel.error, panel.working]).toEqual([null, null, null, false]);
  });

  it('export: save waits for the tick; the code is copied for 2 s; the answer is kept without its code', async () => {
    vi.useFakeTimers();
    const { core, panel, copied } = panelOf({
      backup_code: code,
      backup_export: { path: '/home/a/Documents/ostrelid-2026-12-18.backup', code, messages: 5, calls: 2, contacts: 1 },
    });
    await panel.exportBackup();
    expect(panel.code).toBe(code);
    expect(panel.canSave).toBe(false);
    await panel.save();
    expect(core.names()).toEqual(['backup_code']);
    panel.kept = true;
    expect(panel.canSave).toBe(true);
    panel.kept = false;
    expect(panel.canSave).toBe(false);

    await panel.copyCode();
    await vi.advanceTimersByTimeAsync(1500);
    await panel.copyCode();
    expect(copied).toEqual([code, code]);
    await vi.advanceTimersByTimeAsync(500);
    expect(panel.copied).toBe(false);

    panel.kept = true;
    await panel.save();
    expect(core.sent.at(-1)).toMatchObject({ name: 'backup_export', args: { code } });
    expect(panel.exported).toEqual({ path: '/home/a/Documents/ostrelid-2026-12-18.backup', messages: 5, calls: 2, contacts: 1 });
    expect(panel.code).toBe(null);
    // The status line waits for the saved dialog to close.
    expect(panel.status).toBe('Exported 5 messages, 2 calls and 1 contacts');
    expect(panel.statusShown).toBe(null);
    panel.closeSaved();
    expect(panel.statusShown).toBe('Exported 5 messages, 2 calls and 1 contacts');
  });

  it('an export that left photos out says how many, in its dialog and then beside the status; the next one clears it', async () => {
    const answers: Record<string, unknown> = {
      backup_code: code,
      backup_export: { path: '/home/a/b.backup', code, messages: 5, calls: 2, contacts: 1, photosLeftOut: 3 },
      backup_kind: 'unknown',
    };
    const { panel } = panelOf(answers);
    const exportOnce = async () => {
      await panel.exportBackup();
      panel.kept = true;
      await panel.save();
    };
    await exportOnce();
    const said = '3 photos did not fit and were left out; their messages are in the backup';
    expect(panel.exported).toEqual({ path: '/home/a/b.backup', messages: 5, calls: 2, contacts: 1 });
    expect([panel.leftOut, panel.leftOutShown]).toEqual([said, null]);
    panel.closeSaved();
    expect([panel.statusShown, panel.leftOutShown]).toEqual(['Exported 5 messages, 2 calls and 1 contacts', said]);

    // An answer without the key (nothing left out) shows no such line, nor
    // does anything after a later import choice.
    answers.backup_export = { path: '/home/a/c.backup', code, messages: 5, calls: 2, contacts: 1 };
    await exportOnce();
    panel.closeSaved();
    expect([panel.leftOut, panel.leftOutShown]).toEqual([null, null]);
    answers.backup_export = { path: '/home/a/d.backup', code, messages: 5, calls: 2, contacts: 1, photosLeftOut: 1 };
    await exportOnce();
    panel.closeSaved();
    expect(panel.leftOutShown).toBe('1 photos did not fit and were left out; their messages are in the backup');
    await panel.choose(file([1, 2, 3, 4]));
    expect([panel.leftOutShown, panel.errorShown]).toEqual([null, 'That file is not a Ostrelid backup']);
  });

  it('export failure: shown with its prefix, the dialog and code stay; a closed dialog loses the code', async () => {
    const answers: Record<string, unknown> = {
      backup_code: code,
      backup_export: new Failed({ kind: 'NotSaved', detail: 'unknown path' }),
    };
    const { panel, core } = panelOf(answers);
    await panel.exportBackup();
    panel.kept = true;
    await panel.save();
    expect(panel.error).toBe('Export failed: unknown path');
    expect(panel.code).toBe(code);
    expect(panel.canSave).toBe(true);
    panel.forgetCode();
    expect(panel.code).toBe(null);
    expect(panel.errorShown).toBe('Export failed: unknown path');

    // A failing backup_code opens nothing and shows nothing.
    answers.backup_code = new Failed({ kind: 'Unavailable', detail: 'x' });
    await panel.exportBackup();
    expect([panel.code, panel.error]).toEqual([null, null]);
    expect(core.names()).toEqual(['backup_code', 'backup_export', 'backup_code']);
  });

  it.each([
    ['unknown', 'That file is not a Ostrelid backup'],
    [new Failed('Command backup_kind not found'), 'That file is not a Ostrelid backup'],
  ])('a file of kind %s: the error line and no dialog', async (kind, error) => {
    const { panel, core } = panelOf({ backup_kind: kind });
    await panel.choose(file([104, 105, 10, 10, 10, 10]));
    expect(core.sent).toEqual([{ name: 'backup_kind', args: new Uint8Array([104, 105, 10, 10]), headers: undefined }]);
    expect(panel.importFile).toBe(null);
    expect(panel.errorShown).toBe(error);
  });

  it('a plain archive imports at once with the empty code', async () => {
    const { panel, core } = panelOf({ backup_kind: 'plain', backup_import: { messages: 5, calls: 2, contacts: 1 } });
    await panel.choose(file([80, 75, 3, 4, 7]));
    expect(core.sent.at(-1)).toEqual({ name: 'backup_import', args: new Uint8Array([80, 75, 3, 4, 7]), headers: { code: '' } });
    expect(panel.importFile).toBe(null);
    expect(panel.statusShown).toBe('Imported 5 messages, 2 calls and 1 contacts');
  });

  it('a sealed file asks for the code: 20 characters; a wrong code keeps the dialog; the corrected one imports', async () => {
    let tries = 0;
    const { panel, core } = panelOf({
      backup_kind: 'sealed',
      backup_import: () => (++tries === 1 ? new Failed({ kind: 'WrongCode' }) : { messages: 0, calls: 0, contacts: 0 }),
    });
    await panel.choose(file(sealedBytes));
    expect(panel.importFile).toEqual(new Uint8Array(sealedBytes));
    for (const [text, ok] of [
      ['abcd-efgh-jkmn-pqrs-tvw', false],
      ['abcd efgh jkmn pqrs tvwx', true],
      ['abcd-efgh-jkmn-pqrs-tvwx-2', false],
    ] as const) {
      panel.codeField = text;
      expect(panel.canImport).toBe(ok);
    }
    panel.codeField = 'abcd efgh jkmn pqrs tvwy';
    await panel.importWithCode();
    expect(panel.error).toBe('That code does not open this backup');
    expect(panel.errorShown).toBe(null);
    expect(panel.importFile).not.toBe(null);

    panel.codeField = 'abcd efgh jkmn pqrs tvwx';
    await panel.importWithCode();
    expect(core.sent.at(-1)).toEqual({ name: 'backup_import', args: new Uint8Array(sealedBytes), headers: { code: 'ABCDEFGHJKMNPQRSTVWX' } });
    expect(panel.importFile).toBe(null);
    expect(panel.error).toBe(null);
    expect(panel.statusShown).toBe('Imported 0 messages, 0 calls and 0 contacts');
  });

  it('while an import runs the panel is busy and Import is disabled', async () => {
    let finish!: (value: unknown) => void;
    const { panel } = panelOf({ backup_kind: 'sealed', backup_import: () => new Promise((resolve) => (finish = resolve)) });
    await panel.choose(file(sealedBytes));
    panel.codeField = code;
    const running = panel.importWithCode();
    await vi.waitFor(() => expect(panel.working).toBe(true));
    expect(panel.canImport).toBe(false);
    finish({ messages: 1, calls: 0, contacts: 0 });
    await running;
    expect(panel.working).toBe(false);
  });
});
