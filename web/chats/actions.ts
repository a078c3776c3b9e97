// What can be done to a line and to a conversation's settings: the tests
// behind the line tools, the timer choices and the forward dialog's choice.
import type { ChatLine } from './lines';

export const TIMER_CHOICES: readonly number[] = [0, 30, 300, 3600, 28_800, 86_400, 604_800, 2_419_200];
const TIMER_LONGEST = 31_536_000;
export const FORWARD_LIMIT = 5;

// A peer-set timer outside the list joins it, so that it can be kept.
export function timer_choices(current: number): number[] {
  const list = [...TIMER_CHOICES];
  if (!list.includes(current) && current >= 1 && current <= TIMER_LONGEST) {
    list.push(current);
    list.sort((a, b) => a - b);
  }
  return list;
}

type Forwardable = Pick<ChatLine, 'kind' | 'text' | 'imagePath' | 'mine' | 'progress'>;

export function is_forwardable(line: Forwardable): boolean {
  switch (line.kind) {
    case 'TEXT':
      return line.text.trim() !== '';
    case 'LOCATION':
      return true;
    case 'IMAGE':
    case 'FILE':
      return !!line.imagePath && (line.mine || line.progress >= 1);
    default:
      return false;
  }
}

// Only my own lines, and no notes, can be deleted on the peer's side too.
export function deletes_for_both(line: Pick<ChatLine, 'mine' | 'kind'>): boolean {
  return line.mine && line.kind !== 'CALL' && line.kind !== 'TIMER';
}

// The forward dialog's choice after a click on `key`: the new list, and
// whether the click went over the limit (then nothing was added).
export function toggle_chosen(chosen: readonly string[], key: string): { chosen: string[]; over_limit: boolean } {
  if (chosen.includes(key)) return { chosen: chosen.filter((k) => k !== key), over_limit: false };
  if (chosen.length >= FORWARD_LIMIT) return { chosen: [...chosen], over_limit: true };
  return { chosen: [...chosen, key], over_limit: false };
}

export type Candidate = { key: string; name: string; display: string; blocked: boolean };

// Contacts that can take a forward from `from`, in the core's order.
export function forward_candidates(contacts: readonly Candidate[], from: string): Candidate[] {
  return contacts.filter((c) => !c.blocked && c.key !== from);
}

export function filter_candidates(list: readonly Candidate[], query: string): Candidate[] {
  const q = query.trim().toLowerCase();
  return list.filter((c) => (c.name || c.display).toLowerCase().includes(q));
}
