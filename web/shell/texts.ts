// The interface's texts: 11 tables, English the complete one and the
// fallback of the others; one language for the page's life.

type Table = Record<string, string>;

// The tables come as their JSON text and each is parsed when first read: a
// page uses one or two of them, and the script of all 11 as object literals
// took the start tens of milliseconds to parse.
const sources = import.meta.glob<string>('../strings/*.json', {
  eager: true,
  query: '?raw',
  import: 'default',
});

export const tables: Record<string, Table> = {};
for (const [path, text] of Object.entries(sources)) {
  let table: Table | undefined;
  Object.defineProperty(tables, path.replace(/^.*\/(\w+)\.json$/, '$1'), {
    enumerable: true,
    get: () => (table ??= JSON.parse(text) as Table),
  });
}

// The codes of the tables present, in ascending order.
export const codes: string[] = Object.keys(tables).sort();

export function textDirection(code: string): 'rtl' | 'ltr' {
  return code === 'ar' || code === 'ur' ? 'rtl' : 'ltr';
}

// pickLanguage: the stored choice, else the first preferred language whose
// primary tag has a table, else English.
export function pickLanguage(
  stored: () => string | null,
  preferred: readonly string[],
  known: readonly string[] = codes,
): string {
  let choice: string | null = null;
  try {
    choice = stored();
  } catch {
    choice = null;
  }
  if (choice !== null && known.includes(choice)) return choice;
  for (const tag of preferred) {
    const primary = tag.toLowerCase().split('-')[0];
    if (known.includes(primary)) return primary;
  }
  return 'en';
}

// fillPlaceholders puts arguments into "%s", "%d" and numbered "%1$s"
// placeholders; "%%" is one percent sign; a placeholder without its argument
// stays as written.
export function fillPlaceholders(text: string, args: readonly unknown[]): string {
  let out = '';
  let next = 0;
  for (let i = 0; i < text.length; ) {
    if (text[i] !== '%') {
      out += text[i++];
      continue;
    }
    if (text[i + 1] === '%') {
      out += '%';
      i += 2;
      continue;
    }
    const numbered = /^%(\d+)\$([sd])/.exec(text.slice(i));
    if (numbered) {
      const index = Number(numbered[1]) - 1;
      out += index >= 0 && index < args.length ? String(args[index]) : numbered[0];
      i += numbered[0].length;
      continue;
    }
    if (text[i + 1] === 's' || text[i + 1] === 'd') {
      out += next < args.length ? String(args[next]) : text.slice(i, i + 2);
      next += 1;
      i += 2;
      continue;
    }
    out += text[i++];
  }
  return out;
}

export function lookup(language: string, key: string): string {
  return tables[language]?.[key] ?? tables.en?.[key] ?? key;
}

function preferredLanguages(): readonly string[] {
  if (typeof navigator === 'undefined') return [];
  return navigator.languages?.length ? navigator.languages : [navigator.language];
}

export const interfaceLanguage: string = pickLanguage(
  () => (typeof localStorage === 'undefined' ? null : localStorage.getItem('language')),
  preferredLanguages(),
);

export function translate(key: string, ...args: unknown[]): string {
  return fillPlaceholders(lookup(interfaceLanguage, key), args);
}

// The languages' own names, shown by the language choice.
export const nativeNames: Record<string, string> = {
  en: 'English',
  zh: '中文',
  hi: 'हिन्दी',
  es: 'Español',
  fr: 'Français',
  ar: 'العربية',
  bn: 'বাংলা',
  pt: 'Português',
  ru: 'Русский',
  ur: 'اردو',
  hy: 'Հայերեն',
};
