// The records of a conversation as the core sends them, and how the view
// keeps its loaded lines in order.

export type Kind = 'TEXT' | 'IMAGE' | 'CALL' | 'FILE' | 'LOCATION' | 'TIMER';
export type Status = 'SENDING' | 'SENT' | 'DELIVERED' | 'READ' | 'FAILED';

export type ChatLine = {
  id: string;
  mine: boolean;
  text: string;
  atMs: number;
  atUs: number;
  kind: Kind | string;
  imagePath: string | null;
  status: Status | string;
  durationSec: number;
  progress: number;
  ttlSec: number;
  expireAtMs: number;
  forwarded: boolean;
};

export type Timer = { seconds: number; version: number };

export type Change = {
  key: string;
  changed: ChatLine[];
  removed: string[];
  unread: number;
  news: boolean;
  timer: Timer | null;
  onScreen: boolean;
};

export type SendOutcome = { lines: ChatLine[]; problem: string | null };

// Orders lines and names the paging boundary.
export function line_micros(line: Pick<ChatLine, 'atUs' | 'atMs'>): number {
  return line.atUs || line.atMs * 1000;
}

// Removed lines go; a known line is replaced where it stands; a new one goes
// after the last line not later than it. While older pages remain in the
// core, a line older than the first loaded one is left for its page: put at
// the top it would become the paging boundary and hide the lines between.
export function merge_lines(
  current: readonly ChatLine[],
  changed: readonly ChatLine[],
  removed: readonly string[],
  reached_start = true,
): ChatLine[] {
  const gone = new Set(removed);
  const out = gone.size ? current.filter((l) => !gone.has(l.id)) : current.slice();
  for (const line of changed) {
    // Changes are mostly of the newest lines: look from the end.
    let at = out.length - 1;
    while (at >= 0 && out[at].id !== line.id) at--;
    if (at >= 0) {
      out[at] = line;
      continue;
    }
    const micros = line_micros(line);
    if (!reached_start && out.length > 0 && micros < line_micros(out[0])) continue;
    let i = out.length;
    while (i > 0 && line_micros(out[i - 1]) > micros) i--;
    out.splice(i, 0, line);
  }
  return out;
}

export function prepend_older(current: readonly ChatLine[], older: readonly ChatLine[]): ChatLine[] {
  // The page is small and the loaded list may be long: look the loaded ids
  // up in the page, not the other way round.
  const page = new Set(older.map((l) => l.id));
  const known = new Set<string>();
  for (const l of current) if (page.has(l.id)) known.add(l.id);
  return older.filter((l) => !known.has(l.id)).concat(current);
}
