import { afterEach, describe, expect, it, vi } from 'vitest';

import { action_failure_text, PersonState } from '../people/person.svelte';
import { tables } from '../shell/texts';
import { Failed, fakeCore } from './chat_fixture';

const KEY = 'cd'.repeat(32);

function dialog(answers: Record<string, unknown>, saved = true, blocked = false) {
  const core = fakeCore({ contact_address: { code: 'ABCD EFGH', uri: 'qn://x' }, ...answers });
  const closed: boolean[] = [];
  const copied: string[] = [];
  const person = new PersonState(KEY, 'Ana', saved, blocked, (changed) => closed.push(changed), core.call, async (text) =>
    void copied.push(text),
  );
  const stop = person.start();
  return { person, core, closed, copied, stop };
}

describe('action_failure_text', () => {
  it.each([
    [{ kind: 'NotSaved', detail: 'disk full' }, 'disk full'],
    ['plain words', 'plain words'],
    [{ kind: 'KeystoreSilent' }, "Couldn't do that"],
    [{ kind: 'NotSaved', detail: '' }, "Couldn't do that"],
    [null, "Couldn't do that"],
  ])('%j reads %s', (failure, text) => {
    expect(action_failure_text(failure)).toBe(text);
  });
});

describe('PersonState', () => {
  afterEach(() => vi.useRealTimers());

  it('renames with the trimmed name; a failure without detail shows "Couldn\'t do that" and stays', async () => {
    const ok = dialog({ contact_rename: null });
    ok.person.start_rename();
    expect(ok.person.mode).toBe('rename');
    expect(ok.person.new_name).toBe('Ana');
    ok.person.new_name = '  Ana B ';
    await ok.person.rename();
    expect(ok.core.sent.at(-1)).toEqual(['contact_rename', { key: KEY, name: 'Ana B' }]);
    expect(ok.closed).toEqual([true]);

    const failing = dialog({ contact_rename: new Failed({ kind: 'KeystoreSilent' }) }, false);
    failing.person.start_rename();
    expect(failing.person.new_name).toBe('');
    await failing.person.rename();
    expect(failing.person.error).toBe("Couldn't do that");
    expect(failing.closed).toEqual([]);
  });

  it('copies the code and the link, each marked for 2 s; a failed address hides them', async () => {
    vi.useFakeTimers();
    const { person, copied } = dialog({});
    await vi.advanceTimersByTimeAsync(0);
    expect(person.address).toEqual({ code: 'ABCD EFGH', uri: 'qn://x' });
    await person.copy_address('code');
    await person.copy_address('link');
    expect(copied).toEqual(['ABCD EFGH', 'qn://x']);
    expect(person.copied_what).toBe('link');
    await vi.advanceTimersByTimeAsync(2000);
    expect(person.copied_what).toBe(null);
    const none = dialog({ contact_address: new Failed({ kind: 'NotALink' }) });
    await vi.advanceTimersByTimeAsync(0);
    expect(none.person.address).toBe(null);
  });

  // Fault: a failed report counted as "no mail program, blocked all the same".
  it('report: true closes changed, false keeps the text and refreshes on close, a failure says so', async () => {
    const opened = dialog({ report_block: true });
    await opened.person.report();
    expect(opened.closed).toEqual([true]);

    const no_mail = dialog({ report_block: false });
    await no_mail.person.report();
    expect(no_mail.person.error).toBe(tables.en.report_no_mail_app);
    expect(no_mail.closed).toEqual([]);
    no_mail.person.cancel();
    expect(no_mail.closed).toEqual([true]);

    const failing = dialog({ report_block: new Failed({ kind: 'NoIdentity', detail: 'cannot open' }) });
    await failing.person.report();
    expect(failing.person.error).toBe("Couldn't do that: cannot open");
    failing.person.cancel();
    expect(failing.closed).toEqual([false]);
  });

  it('blocks and unblocks; a failed block keeps the dialog with its detail', async () => {
    const ok = dialog({ block: true });
    await ok.person.block();
    expect(ok.core.sent.at(-1)).toEqual(['block', { key: KEY }]);
    expect(ok.closed).toEqual([true]);
    const failing = dialog({ block: new Failed({ kind: 'NotSaved', detail: 'read-only' }) });
    await failing.person.block();
    expect(failing.person.error).toBe('read-only');
    expect(failing.closed).toEqual([]);
    const unblock = dialog({ unblock: true }, true, true);
    await unblock.person.unblock();
    expect(unblock.closed).toEqual([true]);
  });

  // Fault: "Delete everything" closed as a success though the conversation stayed.
  it('"Delete everything" shows a failed conversation delete, stays, and retries on the next press', async () => {
    let fail = true;
    const { person, core, closed } = dialog({
      remove_contact: true,
      chat_delete_conversation: () => (fail ? new Failed({ kind: 'Store', detail: 'locked' }) : null),
    });
    person.mode = 'delete';
    await person.delete_everything();
    expect(core.names().slice(-2)).toEqual(['remove_contact', 'chat_delete_conversation']);
    expect(person.error).toBe('locked');
    expect(closed).toEqual([]);
    fail = false;
    await person.delete_everything();
    expect(person.error).toBe(null);
    expect(closed).toEqual([true]);
  });
});
