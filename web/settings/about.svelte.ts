// The about page's logic: legal documents as blocks, the version line's
// hidden switch, and the route diagnostics mode it toggles.

export type Block = { heading: boolean; text: string };

export function documentTitle(text: string): string {
  for (const line of text.split('\n')) {
    const match = /^#[ \t]+(.*)$/.exec(line);
    if (match) return match[1].trim();
  }
  return '';
}

export function documentBlocks(text: string): Block[] {
  return text
    .split(/\n{2,}/)
    .map((piece) => piece.trim())
    .filter((piece) => piece !== '')
    .map((piece) => {
      const heading = /^#{1,6}\s+/.exec(piece);
      const body = heading ? piece.slice(heading[0].length) : piece;
      return {
        heading: heading !== null,
        text: body.replace(/\*\*(.*?)\*\*/gs, '$1').replace(/`(.*?)`/gs, '$1'),
      };
    });
}

// The tap counter of the version line: twelve presses, each at most 4 s
// after the one before, open the code dialog.
export class TapCounter {
  count = 0;
  lastAtMs = 0;

  press(nowMs: number): boolean {
    if (this.count > 0 && nowMs - this.lastAtMs <= 4000) this.count += 1;
    else this.count = 1;
    this.lastAtMs = nowMs;
    if (this.count < 12) return false;
    this.count = 0;
    this.lastAtMs = 0;
    return true;
  }
}

function readMode(): boolean {
  try {
    return localStorage.getItem('debugMode') === '1';
  } catch {
    return false;
  }
}

// The route diagnostics mode, one for the whole interface.
class DiagnosticsMode {
  on = $state(typeof localStorage === 'undefined' ? false : readMode());

  toggle(): void {
    this.on = !this.on;
    try {
      if (this.on) localStorage.setItem('debugMode', '1');
      else localStorage.removeItem('debugMode');
    } catch {
      // The mode still flips for this run.
    }
  }
}

export const diagnosticsMode = new DiagnosticsMode();
