// The palettes that the interface paints onto the root element.

export const tokens = [
  'ground', 'surface', 'ink', 'muted', 'faint', 'line', 'brand', 'brandDeep', 'brandSoft',
  'call', 'callDeep', 'sun', 'sunSoft', 'end', 'errorSoft',
] as const;

type Palette = readonly string[];

// Each row in token order.
const palettes: Record<string, { day: Palette; night: Palette }> = {
  ostrelid: {
    day: ['#F2F8FC', '#FFFFFF', '#14232E', '#5C7688', '#9DB4C2', '#E2EEF5', '#00AFF0', '#0090CC',
      '#E1F5FE', '#2ED573', '#22B85F', '#FFD24C', '#FFF8E1', '#FF5C6C', '#FFEBEE'],
    night: ['#0E1B24', '#16242F', '#E8F1F8', '#8FA6B5', '#5C7284', '#24384A', '#29B6F6', '#0288D1',
      '#10344A', '#2ED573', '#22B85F', '#FFD24C', '#3B301A', '#FF6B7A', '#3A2126'],
  },
  sky: {
    day: ['#F0F2F5', '#FFFFFF', '#222E3A', '#707579', '#A8B0B8', '#E4E7EA', '#2AABEE', '#229ED9',
      '#E3F2FC', '#33C659', '#27A94A', '#F5B928', '#FDF3D7', '#E53935', '#FBE9E7'],
    night: ['#17212B', '#232E3C', '#F1F5F8', '#8B98A5', '#5F6E7D', '#2B3A4A', '#5EB5F7', '#3D8FD1',
      '#1C3245', '#43CB6B', '#2FA956', '#F5C242', '#3A321C', '#EF5B5B', '#3B2226'],
  },
  leaf: {
    day: ['#EFEAE2', '#FFFFFF', '#111B21', '#667781', '#9AA7AE', '#E2DED7', '#008069', '#00695C',
      '#DCF3EC', '#25D366', '#1DA855', '#FFC83D', '#FFF6DC', '#EA5455', '#FCE9E9'],
    night: ['#0B141A', '#1F2C34', '#E9EDEF', '#8696A0', '#5B6B74', '#26343D', '#00A884', '#008F72',
      '#123B33', '#25D366', '#1DA855', '#F5C242', '#383117', '#F15C6D', '#3A2228'],
  },
};

export function property(token: string): string {
  return '--' + token.replace(/[A-Z]/g, (c) => '-' + c.toLowerCase());
}

export function palette(skin: unknown, night: unknown, systemDark: boolean) {
  // Own keys only: 'toString' or '__proto__' is no skin.
  const name = typeof skin === 'string' && Object.hasOwn(palettes, skin) ? skin : 'ostrelid';
  const choice = night === 'day' || night === 'night' ? night : 'system';
  const dark = choice === 'system' ? systemDark : choice === 'night';
  const colours = palettes[name][dark ? 'night' : 'day'];
  return { dark, colours: Object.fromEntries(tokens.map((t, i) => [property(t), colours[i]])) };
}

export function paint(root: HTMLElement, skin: unknown, night: unknown, systemDark: boolean) {
  const { dark, colours } = palette(skin, night, systemDark);
  for (const [name, value] of Object.entries(colours)) root.style.setProperty(name, value);
  root.style.colorScheme = dark ? 'dark' : 'light';
  root.setAttribute('data-night', String(dark));
}
