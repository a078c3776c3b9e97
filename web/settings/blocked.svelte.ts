// The blocked card: people whose `blocked` is true, in the answer's order.
// Until an answer comes, and after a failure, it claims nothing about them.
import type { Call } from './sounds.svelte';

export type Person = { key: string; display: string; name: string; blocked: boolean };
export type BlockedView = 'pending' | 'failed' | 'none' | 'rows';

export const personTitle = (person: Person): string => (person.name !== '' ? person.name : person.display);

export class BlockedList {
  people = $state<Person[]>([]);
  answered = $state<boolean | null>(null);

  constructor(private readonly call: Call) {}

  get view(): BlockedView {
    if (this.answered === null) return 'pending';
    if (!this.answered) return 'failed';
    return this.people.length === 0 ? 'none' : 'rows';
  }

  async load(): Promise<void> {
    try {
      const all = await this.call<Person[]>('contacts');
      this.people = (all ?? []).filter((person) => person.blocked === true);
      this.answered = true;
    } catch {
      this.people = [];
      this.answered = false;
    }
  }

  async unblock(key: string): Promise<void> {
    try {
      await this.call('unblock', { key });
    } catch {
      return;
    }
    await this.load();
  }
}
