// The conversation view's logic with many lines loaded: applying one
// "chat-change", paging in, and the day rows of the whole list. The
// drawing is the web view's and is not measured here.
import { bench, describe } from 'vitest';

import { day_label } from '../chats/format';
import { merge_lines, prepend_older, type Change } from '../chats/lines';
import { ThreadState } from '../chats/thread.svelte';
import { line, lines } from '../tests/chat_fixture';

const KEY = 'ab'.repeat(32);

function loaded(count: number): ThreadState {
  const thread = new ThreadState(KEY, 'Contact', {}, {
    // The whole history comes as the first page, so all of it is loaded.
    call: (async (name: string) =>
      ({ chat_open: lines(0, count), contacts: [], chat_timer: { seconds: 0, version: 0 } })[name] ??
      null) as never,
    listen: () => () => {},
    screen_security: () => false,
    drop_media: () => {},
  });
  thread.start();
  return thread;
}

for (const count of [100, 10_000]) {
  describe(`${count} lines loaded`, () => {
    const thread = loaded(count);
    const current = lines(0, count);
    let n = 0;
    bench('one chat-change: a status change of the newest line', () => {
      const last = thread.lines[thread.lines.length - 1];
      const change: Change = {
        key: KEY,
        changed: [{ ...last, status: n++ % 2 ? 'READ' : 'DELIVERED' }],
        removed: [],
        unread: 0,
        news: false,
        timer: null,
        onScreen: true,
      };
      thread.apply_change(change);
    });
    bench('merge_lines: a new line at the end', () => {
      merge_lines(current, [line({ id: 'new', atUs: 1e15 })], []);
    });
    bench('prepend_older: a page of 100', () => {
      prepend_older(current, lines(-100, 0));
    });
    bench('day_label for every line', () => {
      for (let i = 0; i < current.length; i++) day_label(current, i, 'en');
    });
  });
}
