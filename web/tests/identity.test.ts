import { afterEach, describe, expect, it, vi } from 'vitest';

import { fileName, IdentityMoveState, MeState, qrModules, RecoveryState, type Call } from '../people/identity.svelte';
import { StartState } from '../shell/start.svelte';
import { startGate } from '../shell/gate';
import { tables } from '../shell/texts';
import { isTransferCode, normalizeTransferCode } from '../shell/transfer';
import { deferred, Failed, fakeCore as anyCore, lockOf, settle } from './chat_fixture';

// The fake core, its call typed as the identity screens take it.
function fakeCore(answers: Record<string, unknown>) {
  const core = anyCore(answers);
  return { ...core, call: core.call as unknown as Call };
}

const en = tables.en;

describe('transfer codes', () => {
  it.each([
    ['abcd-efgh-jkmn-pqrs-tvwx', 'ABCDEFGHJKMNPQRSTVWX', true],
    ['ABCD EFGH JKMN PQRS TVW2', 'ABCDEFGHJKMNPQRSTVW2', true],
    // I, L, O, U, 0 and 1 are no code characters: dropped, not counted.
    ['ILOU01ABCD-EFGH-JKMN-PQRS-TVWX', 'ABCDEFGHJKMNPQRSTVWX', true],
    ['ABCD-EFGH-JKMN-PQRS-TVW', 'ABCDEFGHJKMNPQRSTVW', false],
    ['ABCD-EFGH-JKMN-PQRS-TVWX9', 'ABCDEFGHJKMNPQRSTVWX9', false],
    ['', '', false],
  ])('%s', (text, normal, valid) => {
    expect(normalizeTransferCode(text)).toBe(normal);
    expect(isTransferCode(text)).toBe(valid);
  });
});

// A file that records whether it was read.
function zipFile() {
  const file = new Blob([new Uint8Array([80, 75, 3, 4])]);
  const read = vi.spyOn(file, 'arrayBuffer');
  return { file, read };
}

function mover(answers: Record<string, unknown>, lock = lockOf(true)) {
  const core = fakeCore(answers);
  const copied: string[] = [];
  const move = new IdentityMoveState(core.call, lock, async (text) => void copied.push(text));
  return { core, move, copied, lock };
}

describe('IdentityMoveState', () => {
  afterEach(() => vi.useRealTimers());

  it('moves nothing where the user cannot be confirmed, or when the check refuses', async () => {
    for (const [lock, error, asked] of [
      [lockOf(false), en.desktop_identity_need_lock, 0],
      [lockOf(true, false), null, 2],
    ] as const) {
      const { core, move } = mover({}, lock);
      await move.exportIdentity();
      const { file, read } = zipFile();
      await move.choose(file);
      expect(core.sent).toEqual([]);
      expect(read).not.toHaveBeenCalled();
      expect(move.file).toBe(null);
      expect(move.error).toBe(error);
      expect(lock.reasons).toHaveLength(asked);
    }
  });

  it('export: the code is copied privately, marked for 2 s and forgotten on close', async () => {
    vi.useFakeTimers();
    const { move, copied, lock, core } = mover({
      identity_export: { path: '/home/a/Downloads/ostrelid-identity-2026-03-01.zip', code: 'ABCD-EFGH-JKMN-PQRS-TVWX' },
    });
    await move.exportIdentity();
    expect(lock.reasons).toEqual([en.identity_unlock_body]);
    expect(core.names()).toEqual(['identity_export']);
    expect(fileName(move.exported!.path)).toBe('ostrelid-identity-2026-03-01.zip');
    await move.copyCode();
    expect(copied).toEqual(['ABCD-EFGH-JKMN-PQRS-TVWX']);
    expect(move.codeCopied).toBe(true);
    await vi.advanceTimersByTimeAsync(2000);
    expect(move.codeCopied).toBe(false);
    move.forgetExport();
    expect(move.exported).toBe(null);

    const failing = mover({ identity_export: new Failed({ kind: 'NotSaved', detail: 'unknown path' }) });
    await failing.move.exportIdentity();
    expect(failing.move.error).toBe("Export failed: Couldn't do that: unknown path");
  });

  it('import: enabled at exactly 20 code characters; a wrong code keeps the dialog; success restarts however closed', async () => {
    const answers: Record<string, unknown> = { identity_import: new Failed({ kind: 'WrongCode' }), app_restart: new Failed('gone') };
    const { core, move } = mover(answers);
    const { file, read } = zipFile();
    await move.choose(file);
    expect(read).toHaveBeenCalled();
    expect(move.file).toEqual(new Uint8Array([80, 75, 3, 4]));
    for (const [code, ok] of [
      ['abcd-efgh-jkmn-pqrs-tvw', false],
      ['abcd-efgh-jkmn-pqrs-tvwx', true],
      ['abcd-efgh-jkmn-pqrs-tvwx2', false],
    ] as const) {
      move.code = code;
      expect(move.canImport).toBe(ok);
    }
    move.code = 'abcd-efgh-jkmn-pqrs-tvwx';
    await move.importFile();
    expect(core.sent.at(-1)).toEqual(['identity_import', new Uint8Array([80, 75, 3, 4])]);
    expect(move.error).toBe('That code does not open this file');
    expect(move.file).not.toBe(null);
    expect(move.imported).toBe(false);

    answers.identity_import = null;
    await move.importFile();
    expect(move.file).toBe(null);
    expect(move.imported).toBe(true);
    move.restart();
    await settle();
    expect(core.names().at(-1)).toBe('app_restart');
  });

  it('sends the normalised code as the header', async () => {
    const core = fakeCore({ identity_import: null });
    const headers: unknown[] = [];
    const call = (async (name: string, args?: unknown, h?: Record<string, string>) => {
      headers.push(h);
      return core.call(name, args as Record<string, unknown>);
    }) as never;
    const move = new IdentityMoveState(call, lockOf(true), async () => {});
    await move.choose(zipFile().file);
    move.code = 'abcd efgh-jkmn-pqrs-tvwx';
    await move.importFile();
    expect(headers).toEqual([{ code: 'ABCDEFGHJKMNPQRSTVWX' }]);
  });
});

describe('MeState', () => {
  afterEach(() => vi.useRealTimers());

  it('copies the code and the link; each press clears the mark 2 s later; a failure replaces the card', async () => {
    vi.useFakeTimers();
    const card = { key: 'k', display: 'D', code: 'CODE', uri: 'qn://x', words: 'a b c d', qr: { size: 2, dark: [true, false, false, true] } };
    const copied: string[] = [];
    const me = new MeState(fakeCore({ me: card }).call, async (t) => void copied.push(t));
    me.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(qrModules(me.card!.qr)).toEqual([{ x: 0, y: 0 }, { x: 1, y: 1 }]);
    await me.press('code');
    await vi.advanceTimersByTimeAsync(1500);
    await me.press('link');
    expect(copied).toEqual(['CODE', 'qn://x']);
    expect(me.copied).toBe('link');
    await vi.advanceTimersByTimeAsync(500);
    expect(me.copied).toBe(null);

    const failed = new MeState(fakeCore({ me: new Failed({ kind: 'NoIdentity', detail: 'sealed' }) }).call);
    failed.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(failed.failure).toBe('Your identity could not be opened: sealed');
  });
});

describe('start and recovery', () => {
  it('KeystoreSilent twice: the opening screen while it asks again, then the keyring screen again', async () => {
    const answer = deferred<unknown>();
    let asked = 0;
    const core = fakeCore({ me: () => (++asked === 1 ? new Failed({ kind: 'KeystoreSilent' }) : answer) });
    const start = new StartState(() => startGate(core.call));
    await start.run();
    expect(start.gate).toBe('keyring');
    const again = start.run();
    expect(start.gate).toBe(null);
    answer.resolve(new Failed({ kind: 'KeystoreSilent' }));
    await again;
    expect(start.gate).toBe('keyring');
    expect(core.names()).toEqual(['me', 'me']);
  });

  it('while the start over runs the confirm is disabled and the dialog may close; a failure shows recovery_failed', async () => {
    const running = deferred<unknown>();
    const core = fakeCore({ identity_start_over: running, app_restart: new Failed('exec failed') });
    const recovery = new RecoveryState(core.call);
    recovery.confirmOpen = true;
    const work = recovery.startNew();
    expect(recovery.working).toBe(true);
    recovery.confirmOpen = false;
    running.resolve(null);
    await work;
    expect(core.names()).toEqual(['identity_start_over', 'app_restart']);
    expect(recovery.error).toBe(en.recovery_failed);
    expect(recovery.working).toBe(false);

    const refused = new RecoveryState(fakeCore({ identity_start_over: new Failed({ kind: 'NotSaved', detail: 'opens' }) }).call);
    refused.confirmOpen = true;
    await refused.startNew();
    expect(refused.confirmOpen).toBe(false);
    expect(refused.error).toBe('That did not work. Try again, or import an identity export.');
  });
});
