// The state of the chat list and of the one-pane chats tab, apart from
// their markup so that the reloads and the tab's returns can be tested.
import { SvelteSet } from 'svelte/reactivity';

import { dial, dial_failure_text, type Invoke, type Listen } from '../calls/words';
import { invoke, listen } from '../shell/bridge';
import { line_micros, type ChatLine as Line, type Change } from './lines';
import { chat_failure_text, display_name, type Head, type Standing } from './names';

type ContactView = { key: string; verified: boolean };

// The core's order of heads: newest last line first, then the greater id.
function newer(a: Line, b: Line): boolean {
  const ma = line_micros(a), mb = line_micros(b);
  return ma !== mb ? ma > mb : a.id > b.id;
}

// updated_heads: the heads after one conversation's change, when the change
// alone tells them (its head is listed, keeps a last line it knows and the
// change carries its unread count); null when the list must be asked for
// again.
export function updated_heads(heads: readonly Head[], change: Change): Head[] | null {
  const at = heads.findIndex((h) => h.key === change.key);
  if (at < 0) return null;
  const head = heads[at];
  let last = head.last as Line;
  if (last.id === undefined || change.removed.includes(last.id)) return null;
  // A call line's change says only whether it raised the count (0 or 1),
  // not the count itself.
  if (change.changed.some((line) => line.kind === 'CALL')) return null;
  for (const line of change.changed) {
    if (line.id === last.id || newer(line, last)) last = line;
  }
  const unread = typeof change.unread === 'number' ? change.unread : head.unread;
  if (last === head.last && unread === head.unread) return heads as Head[];
  const next = { ...head, last, unread };
  const rest = heads.filter((_, i) => i !== at);
  let to = 0;
  while (to < rest.length && newer(rest[to].last as Line, last)) to++;
  rest.splice(to, 0, next);
  return rest;
}

export class ChatListState {
  // Replaced whole on every change, never changed in place: no deep proxy
  // for each of a thousand heads.
  heads = $state.raw<Head[] | null>(null);
  failure = $state<string | null>(null);
  verified_keys = $state<ReadonlySet<string>>(new SvelteSet());
  dialog_head = $state<Head | null>(null);

  constructor(
    private readonly call: Invoke = invoke,
    private readonly on: Listen = listen,
  ) {}

  // start loads the list; a chat change updates the one head it names, or
  // reloads the list when the change alone cannot tell the head (a new
  // conversation, its last line removed). Answers the stop action.
  start(): () => void {
    void this.reload_heads();
    return this.on<Change>('chat-change', (change) => this.changed(change));
  }

  changed(change: Change): void {
    const next = this.heads && change && typeof change === 'object' ? updated_heads(this.heads, change) : null;
    if (next === null) void this.reload_heads();
    else if (next !== this.heads) this.heads = next;
  }

  async reload_heads(): Promise<void> {
    try {
      this.heads = await this.call<Head[]>('chat_heads');
      this.failure = null;
    } catch (failure) {
      this.failure = chat_failure_text(failure);
    }
    // The ticks are a nicety: a failure keeps the ones shown.
    try {
      const contacts = await this.call<ContactView[]>('contacts');
      this.verified_keys = new SvelteSet(contacts.filter((c) => c.verified === true).map((c) => c.key));
    } catch {
      // keep the previous set
    }
  }

  async dial(head: Head): Promise<void> {
    try {
      await dial(head.key, this.call);
    } catch (failure) {
      this.failure = dial_failure_text(failure);
    }
  }

  // The person dialog closed; a change it made reloads the list.
  dialogClosed(changed: boolean): void {
    this.dialog_head = null;
    if (changed) void this.reload_heads();
  }
}

export type OpenThread = { key: string; name: string; display: string; standing: Standing };

export class ChatsTabState {
  open_thread = $state<OpenThread | null>(null);
  list_generation = $state(0);

  constructor(private readonly onselect: (key: string | null) => void) {}

  open(head: Head): void {
    this.open_thread = { key: head.key, name: display_name(head), display: head.display, standing: head.standing };
    this.onselect(head.key);
  }

  // Back from the conversation: a fresh list.
  back(): void {
    this.open_thread = null;
    this.list_generation += 1;
    this.onselect(null);
  }

  changed(): void {
    this.list_generation += 1;
  }
}
