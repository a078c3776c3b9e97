import { describe, expect, it } from 'vitest';

import css from '../assets/app.css?raw';
import { iconNames } from '../shell/icons';
import { palette, property } from '../shell/palette';

// Every component and script of the interface, by path.
const sources: Record<string, string> = import.meta.glob(
  [
    '../shell/**/*.{svelte,ts}', '../settings/**/*.{svelte,ts}', '../calls/**/*.{svelte,ts}',
    '../chats/**/*.{svelte,ts}', '../people/**/*.{svelte,ts}',
  ],
  { query: '?raw', import: 'default', eager: true },
);

// Relative luminance of a #RRGGBB colour.
function luminance(hex: string): number {
  const channel = (i: number) => {
    const c = parseInt(hex.slice(i, i + 2), 16) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * channel(1) + 0.7152 * channel(3) + 0.0722 * channel(5);
}

function rule(selector: string): string {
  const start = css.indexOf(selector + ' {');
  expect(start, selector).toBeGreaterThanOrEqual(0);
  return css.slice(start, css.indexOf('}', start));
}

describe('palettes', () => {
  it.each([
    ['brandDeep', '--brand-deep'],
    ['errorSoft', '--error-soft'],
    ['ground', '--ground'],
  ])('token %s is the property %s', (token, name) => {
    expect(property(token)).toBe(name);
  });

  it.each(['ostrelid', 'sky', 'leaf'].flatMap((skin) => [[skin, false], [skin, true]] as const))(
    '%s with dark %s: fifteen colours, the right brightness',
    (skin, dark) => {
      const { colours } = palette(skin, dark ? 'night' : 'day', !dark);
      expect(Object.keys(colours)).toHaveLength(15);
      for (const value of Object.values(colours)) expect(value).toMatch(/^#[0-9A-F]{6}$/);
      const ground = luminance(colours['--ground']);
      const ink = luminance(colours['--ink']);
      expect(dark ? ground < ink : ground > ink).toBe(true);
      expect(dark ? ground < 0.05 : ground > 0.7).toBe(true);
    },
  );

  // Every token of every palette, columns: ostrelid day and night, sky day
  // and night, leaf day and night.
  const pinned: [string, ...string[]][] = [
    ['ground', '#F2F8FC', '#0E1B24', '#F0F2F5', '#17212B', '#EFEAE2', '#0B141A'],
    ['surface', '#FFFFFF', '#16242F', '#FFFFFF', '#232E3C', '#FFFFFF', '#1F2C34'],
    ['ink', '#14232E', '#E8F1F8', '#222E3A', '#F1F5F8', '#111B21', '#E9EDEF'],
    ['muted', '#5C7688', '#8FA6B5', '#707579', '#8B98A5', '#667781', '#8696A0'],
    ['faint', '#9DB4C2', '#5C7284', '#A8B0B8', '#5F6E7D', '#9AA7AE', '#5B6B74'],
    ['line', '#E2EEF5', '#24384A', '#E4E7EA', '#2B3A4A', '#E2DED7', '#26343D'],
    ['brand', '#00AFF0', '#29B6F6', '#2AABEE', '#5EB5F7', '#008069', '#00A884'],
    ['brandDeep', '#0090CC', '#0288D1', '#229ED9', '#3D8FD1', '#00695C', '#008F72'],
    ['brandSoft', '#E1F5FE', '#10344A', '#E3F2FC', '#1C3245', '#DCF3EC', '#123B33'],
    ['call', '#2ED573', '#2ED573', '#33C659', '#43CB6B', '#25D366', '#25D366'],
    ['callDeep', '#22B85F', '#22B85F', '#27A94A', '#2FA956', '#1DA855', '#1DA855'],
    ['sun', '#FFD24C', '#FFD24C', '#F5B928', '#F5C242', '#FFC83D', '#F5C242'],
    ['sunSoft', '#FFF8E1', '#3B301A', '#FDF3D7', '#3A321C', '#FFF6DC', '#383117'],
    ['end', '#FF5C6C', '#FF6B7A', '#E53935', '#EF5B5B', '#EA5455', '#F15C6D'],
    ['errorSoft', '#FFEBEE', '#3A2126', '#FBE9E7', '#3B2226', '#FCE9E9', '#3A2228'],
  ];
  it('all ninety palette values are as designed', () => {
    const skins = ['ostrelid', 'sky', 'leaf'];
    const got = pinned.map(([token]) =>
      skins.flatMap((skin) =>
        (['day', 'night'] as const).map(
          (night) => palette(skin, night, false).colours[property(token)],
        ),
      ),
    );
    expect(got).toEqual(pinned.map(([, ...values]) => values));
    expect(pinned.map(([token]) => property(token))).toEqual(
      Object.keys(palette('sky', 'day', false).colours),
    );
  });

  it.each(['toString', 'constructor', '__proto__', 'hasOwnProperty', 'Sky', '', 42, null])(
    'skin %s is not a skin of its own: the ostrelid palette',
    (skin) => {
      expect(palette(skin, 'night', false)).toEqual(palette('ostrelid', 'night', false));
    },
  );

  it.each([
    ['day', true, false],
    ['night', false, true],
    ['system', true, true],
    ['system', false, false],
    [undefined, true, true],
  ])('night choice %s with a dark system %s is dark %s', (night, system, dark) => {
    expect(palette('sky', night, system).dark).toBe(dark);
  });

  it('the stylesheet starts with the ostrelid day palette', () => {
    const root = rule(':root');
    for (const [name, value] of Object.entries(palette('ostrelid', 'day', false).colours)) {
      expect(root, name).toContain(`${name}: ${value.toLowerCase()};`);
    }
  });

  it('night shadows take over when the root is marked night', () => {
    const night = rule(":root[data-night='true']");
    expect(night).toContain('--shadow-3: 0 24px 64px #0009;');
  });
});

describe('shared classes', () => {
  it.each([
    '.btn', '.btn-primary', '.btn-danger', '.btn-ghost', '.icon-btn', '.call-btn', '.end-btn',
    '.field', '.card', '.section-label', '.badge', '.muted', '.faint', '.mono', '.alert',
    '.visually-hidden', '.row', '.empty', '.switch', '.spin', '.dialog', '.backdrop', '.avatar',
    '.rows', '.row-main', '.row-text', '.row-title', '.pill.brand', '.pill.danger',
  ])('%s is defined', (selector) => {
    rule(selector);
  });

  it('keeps the switch thumb moving towards the end edge in both directions', () => {
    expect(rule('.switch input:checked + .track::after')).toContain('translateX(18px)');
    expect(rule(":root[dir='rtl'] .switch input:checked + .track::after")).toContain(
      'translateX(-18px)',
    );
  });

  it('uses no physical left or right insets, margins, paddings or alignment', () => {
    const files = { 'app.css': css, ...sources };
    for (const [file, text] of Object.entries(files)) {
      expect(text, file).not.toMatch(/^\s*(left|right|(margin|padding|border)-(left|right))\s*:/m);
      expect(text, file).not.toMatch(/text-align:\s*(left|right)/);
    }
  });
});

describe('icons', () => {
  it('holds the 63 names once each', () => {
    expect(iconNames).toHaveLength(63);
    expect(new Set(iconNames).size).toBe(63);
  });

  it('draws only icons of the vocabulary, each one the library has', async () => {
    const used = new Set<string>();
    for (const text of Object.values(sources)) {
      for (const m of text.matchAll(/@lucide\/svelte\/icons\/([a-z0-9-]+)/g)) used.add(m[1]);
    }
    expect(used.size).toBeGreaterThan(0);
    for (const name of used) expect(iconNames, name).toContain(name);
    for (const name of iconNames) {
      const icon = await import(`../node_modules/@lucide/svelte/dist/icons/${name}.js`);
      expect(icon.default, name).toBeTypeOf('function');
    }
  });
});
