import { describe, expect, it } from 'vitest';

import { avatarIndex, avatarPairs, monogram } from '../shell/avatar';
import { layout, unreadBadge } from '../shell/layout';
import { palette } from '../shell/palette';

describe('avatar', () => {
  it.each([
    ['0a12', 2],
    ['ff00', 7],
    ['9', 1],
    ['zz', 0],
    ['', 0],
    ['a', 2],
    ['1g', 1],
  ])('key %s picks pair %i', (key, index) => {
    expect(avatarIndex(key)).toBe(index);
  });

  it('has the light and dark of pair 2', () => {
    expect(avatarPairs[2]).toEqual(['#FFD166', '#F0A202']);
  });

  it.each([
    ['  9lives', '9L'],
    ['!!!', ''],
    ['ada', 'AD'],
    ['é', 'É'],
    ['Ли Вэй', 'ЛИ'],
  ])('monogram of %j is %j', (name, expected) => {
    expect(monogram(name)).toBe(expected);
  });
});

describe('layout and badge', () => {
  it.each([
    [839, false, 320],
    [840, true, 320],
    [1000, true, 360],
    [1400, true, 420],
  ])('width %i', (width, wide, list) => {
    expect(layout(width)).toEqual({ wide, listWidth: list });
  });

  it.each([
    [12, true, '9+'],
    [9, true, '9'],
    [3, false, null],
    [0, true, null],
  ])('%i unread, badge %s', (count, on, text) => {
    expect(unreadBadge(count, on)).toBe(text);
  });

  it('paints the leaf night palette and falls back for unknown names', () => {
    const leaf = palette('leaf', 'night', false);
    expect(leaf.dark).toBe(true);
    expect(leaf.colours['--ground']).toBe('#0B141A');
    expect(leaf.colours['--brand']).toBe('#00A884');
    expect(leaf.colours['--brand-deep']).toBe('#008F72');
    const odd = palette('plum', 'dusk', true);
    expect(odd.dark).toBe(true);
    expect(odd.colours['--brand']).toBe('#29B6F6');
  });
});
