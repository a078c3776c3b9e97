// Which rows of a long list are drawn (a conversation's lines, the chat
// list's heads): those near the viewport.
// The others are stood in for by padding of their measured height, or of
// an estimate until they have been drawn once.

export const ESTIMATE = 64;

export type Range = { start: number; end: number; before: number; after: number };

export function visible_range(
  ids: readonly string[],
  heights: ReadonlyMap<string, number>,
  top: number,
  viewport: number,
  overscan: number,
  estimate: number = ESTIMATE,
): Range {
  const from = top - overscan;
  const to = top + viewport + overscan;
  let y = 0;
  let start = ids.length;
  let before = 0;
  let end = ids.length;
  for (let i = 0; i < ids.length; i++) {
    const h = heights.get(ids[i]) ?? estimate;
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
  for (let i = end; i < ids.length; i++) after += heights.get(ids[i]) ?? estimate;
  if (start === ids.length) before = y;
  return { start, end, before, after };
}
