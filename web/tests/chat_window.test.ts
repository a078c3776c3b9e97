import { describe, expect, it } from 'vitest';

import { ESTIMATE, line_estimate, PHOTO_ESTIMATE, TEXT_ESTIMATE, visible_range } from '../chats/window';
import { lines } from './chat_fixture';

describe('visible_range', () => {
  const ids = Array.from({ length: 100 }, (_, i) => `r${i}`);
  const tall = new Map(ids.map((id) => [id, 50] as [string, number]));

  it.each([
    ['the top', 0, 200, 0, { start: 0, end: 4, before: 0, after: 4800 }],
    ['the middle', 1000, 200, 0, { start: 20, end: 24, before: 1000, after: 3800 }],
    ['the middle with overscan', 1000, 200, 100, { start: 18, end: 26, before: 900, after: 3700 }],
    ['a row cut by the top edge', 1025, 200, 0, { start: 20, end: 25, before: 1000, after: 3750 }],
    ['the bottom', 4800, 200, 0, { start: 96, end: 100, before: 4800, after: 0 }],
    ['beyond the bottom', 9000, 200, 0, { start: 100, end: 100, before: 5000, after: 0 }],
  ])('at %s', (_, top, viewport, overscan, range) => {
    expect(visible_range(ids, tall, top, viewport, overscan)).toEqual(range);
  });

  it('pads the rows not drawn yet with the estimate, and their sum stays the whole height', () => {
    const some = new Map([['r0', 100], ['r1', 20]]);
    const range = visible_range(ids, some, 500, 300, 0);
    const drawn = ids.slice(range.start, range.end).reduce((s, id) => s + (some.get(id) ?? ESTIMATE), 0);
    expect(range.before + drawn + range.after).toBe(120 + 98 * ESTIMATE);
    expect(range.before).toBeLessThanOrEqual(500);
    expect(visible_range([], some, 0, 300, 0)).toEqual({ start: 0, end: 0, before: 0, after: 0 });
  });

  it('counts finished photos not drawn yet at their picture height: opening them draws only those in view', () => {
    const photos = lines(0, 500, { kind: 'IMAGE', progress: 1, imagePath: '/p' });
    const estimate = (i: number) => line_estimate(photos[i]);
    const range = visible_range(photos.map((p) => p.id), new Map(), 500 * PHOTO_ESTIMATE - 700, 700, 0, estimate);
    expect(range).toEqual({ start: 497, end: 500, before: 497 * PHOTO_ESTIMATE, after: 0 });
    // Photos still arriving (their file not there yet) stay short.
    const arriving = lines(0, 2, { kind: 'IMAGE', progress: 0.5, imagePath: null });
    expect([...arriving, ...lines(0, 1)].map((l) => line_estimate(l))).toEqual([ESTIMATE, ESTIMATE, TEXT_ESTIMATE]);
  });
});
