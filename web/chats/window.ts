// Which rows of a long list are drawn (a conversation's lines, the chat
// list's heads): those near the viewport.
// The others are stood in for by padding of their measured height, or of
// an estimate until they have been drawn once.
import type { ChatLine } from './lines';
import { is_ready } from './media';

export const ESTIMATE = 64;

// A photo's row once its picture is in (a 4:3 picture at its widest).
// Counted so while the picture is on its way: by the short placeholder,
// opening a conversation of photos would draw, and fetch, three times the
// rows that fit.
export const PHOTO_ESTIMATE = 265;

// A text's row at its least: one line of text, its meta and, under the
// bubble, its tools. Counted any shorter, opening a conversation of texts
// would draw half as many rows again as fit in the view.
export const TEXT_ESTIMATE = 94;

// A day's label over a row.
export const DAY_ESTIMATE = 37;

export function line_estimate(
  line: Pick<ChatLine, 'kind' | 'progress' | 'imagePath'>,
  day: boolean = false,
): number {
  const row =
    line.kind === 'IMAGE' && is_ready(line) ? PHOTO_ESTIMATE : line.kind === 'TEXT' ? TEXT_ESTIMATE : ESTIMATE;
  return row + (day ? DAY_ESTIMATE : 0);
}

export type Range = { start: number; end: number; before: number; after: number };

export function visible_range(
  ids: readonly string[],
  heights: ReadonlyMap<string, number>,
  top: number,
  viewport: number,
  overscan: number,
  // One for every row, or the estimate of the row at an index.
  estimate: number | ((index: number) => number) = ESTIMATE,
): Range {
  const guess = typeof estimate === 'number' ? () => estimate : estimate;
  const from = top - overscan;
  const to = top + viewport + overscan;
  let y = 0;
  let start = ids.length;
  let before = 0;
  let end = ids.length;
  for (let i = 0; i < ids.length; i++) {
    const h = heights.get(ids[i]) ?? guess(i);
    if (start === ids.length && y + h > from) {
      start = i;
      before = y;
    }
    if (y >= to) {
      end = i;
      break;
    }
    y += h;
  }
  if (start > end) start = end;
  let after = 0;
  for (let i = end; i < ids.length; i++) after += heights.get(ids[i]) ?? guess(i);
  if (start === ids.length) before = y;
  return { start, end, before, after };
}
