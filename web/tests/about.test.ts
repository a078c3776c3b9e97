import { describe, expect, it } from 'vitest';

import { documentBlocks, documentTitle, TapCounter } from '../settings/about.svelte';
import { gateFor } from '../shell/gate';

describe('documentBlocks', () => {
  it('cuts, trims and reads headings and emphasis', () => {
    const text = '# Title\n\nfirst\nline  \n\n\n## Sub heading\n\nA **bold** and `code` word\n\n####### seven';
    expect(documentBlocks(text)).toEqual([
      { heading: true, text: 'Title' },
      { heading: false, text: 'first\nline' },
      { heading: true, text: 'Sub heading' },
      { heading: false, text: 'A bold and code word' },
      { heading: false, text: '####### seven' },
    ]);
  });

  it('keeps list marks and links as written', () => {
    expect(documentBlocks('- one\n1. two [x](y)')).toEqual([
      { heading: false, text: '- one\n1. two [x](y)' },
    ]);
  });

  it('finds the title of a document', () => {
    expect(documentTitle('intro\n#  Terms of use\n\nbody')).toBe('Terms of use');
    expect(documentTitle('## not level one')).toBe('');
  });
});

describe('TapCounter', () => {
  it('opens after twelve presses each within 4 s', () => {
    const taps = new TapCounter();
    const opened = Array.from({ length: 12 }, (_, i) => taps.press(1000 + i * 4000));
    expect(opened.slice(0, 11).every((o) => !o)).toBe(true);
    expect(opened[11]).toBe(true);
    expect(taps.count).toBe(0);
    taps.press(60000);
    expect(taps.count).toBe(1);
  });

  it('starts again after a pause longer than 4 s', () => {
    const taps = new TapCounter();
    for (let i = 0; i < 11; i++) taps.press(1000 + i * 100);
    expect(taps.press(1000 + 10 * 100 + 4001)).toBe(false);
    expect(taps.count).toBe(1);
  });
});

describe('gate', () => {
  it.each([
    [{ kind: 'NoIdentity', detail: 'gone' }, 'recovery'],
    [{ kind: 'KeystoreSilent' }, 'keyring'],
    [{ kind: 'Other' }, 'app'],
    ['Command me not found', 'app'],
    [null, 'app'],
  ])('%j opens %s', (failure, gate) => {
    expect(gateFor(failure)).toBe(gate);
  });
});
