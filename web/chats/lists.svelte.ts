// The state of the chat list and of the one-pane chats tab, apart from
// their markup so that the reloads and the tab's returns can be tested.
import { SvelteSet } from 'svelte/reactivity';

import { dial, dial_failure_text, type Invoke, type Listen } from '../calls/words';
import { invoke, listen } from '../shell/bridge';
import { chat_failure_text, display_name, type Head, type Standing } from './names';

type ContactView = { key: string; verified: boolean };

export class ChatListState {
  heads = $state<Head[] | null>(null);
  failure = $state<string | null>(null);
  verified_keys = $state<ReadonlySet<string>>(new SvelteSet());
  dialog_head = $state<Head | null>(null);

  constructor(
    private readonly call: Invoke = invoke,
    private readonly on: Listen = listen,
  ) {}

  // start loads the list and reloads it on every chat change, whatever
  // conversation it names; answers the stop action.
  start(): () => void {
    void this.reload_heads();
    return this.on('chat-change', () => void this.reload_heads());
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
