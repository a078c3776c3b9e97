// Photos, files, voice messages and places inside a conversation: their
// texts, their transfer state, and the page's cache of fetched media.
import { invoke } from '../shell/bridge';
import { translate } from '../shell/texts';
import type { ChatLine } from './lines';
import { is_voice_name } from './names';

export type Shown =
  | 'moving'
  | 'connectingDirect'
  | 'paused'
  | 'waitingDirect'
  | 'directOff'
  | 'stopped'
  | 'failed';

export type Place = { lat: number; lon: number };

export function is_ready(line: Pick<ChatLine, 'progress' | 'imagePath'>): boolean {
  return line.progress >= 1 && !!line.imagePath;
}

export function is_voice(line: Pick<ChatLine, 'kind' | 'text'>): boolean {
  return line.kind === 'FILE' && is_voice_name(line.text);
}

export function photo_placeholder_text(line: Pick<ChatLine, 'mine' | 'status'>): string {
  const failed = line.status === 'FAILED';
  if (line.mine) return translate(failed ? 'thread_photo_failed' : 'thread_photo_sending');
  return translate(failed ? 'thread_photo_not_arrived' : 'thread_photo_receiving');
}

// Only plain decimal numbers count: an empty part is missing, not zero.
const decimal = /^[+-]?(\d+(\.\d*)?|\.\d+)$/;

export function parse_place(text: string): Place | null {
  const parts = text.split(',').map((p) => p.trim());
  if (parts.length < 2 || !decimal.test(parts[0]) || !decimal.test(parts[1])) return null;
  const lat = Number(parts[0]);
  const lon = Number(parts[1]);
  if (!Number.isFinite(lat) || !Number.isFinite(lon)) return null;
  if (Math.abs(lat) > 90 || Math.abs(lon) > 180) return null;
  return { lat, lon };
}

export function place_text(place: Place): string {
  return `${place.lat.toFixed(5)}, ${place.lon.toFixed(5)}`;
}

export type TransferView = {
  my_transfer_state: ReadonlyMap<string, Shown | null>;
  last_change_at: ReadonlyMap<string, number>;
  now_ms: number;
};

export function transfer_state(line: ChatLine, view: TransferView): Shown | null {
  if (line.kind !== 'IMAGE' && line.kind !== 'FILE') return null;
  if (line.progress >= 1 && (line.imagePath || line.mine)) return null;
  if (!line.mine && line.status === 'FAILED') return null;
  if (line.mine && view.my_transfer_state.has(line.id)) {
    const polled = view.my_transfer_state.get(line.id) ?? null;
    return polled === 'failed' ? null : polled;
  }
  if (line.mine) {
    if (line.status === 'SENDING') return 'moving';
    return line.status === 'FAILED' ? 'paused' : null;
  }
  const changed = view.last_change_at.get(line.id);
  return changed !== undefined && view.now_ms - changed < 15000 ? 'moving' : 'paused';
}

export function transfer_percent(line: Pick<ChatLine, 'progress'>): number {
  return Math.floor(line.progress * 100);
}

export function transfer_text(line: Pick<ChatLine, 'mine' | 'progress'>, state: Shown): string {
  const percent = transfer_percent(line);
  switch (state) {
    case 'connectingDirect':
      return translate('thread_status_connecting_direct');
    case 'waitingDirect':
      return translate('thread_status_waiting_direct');
    case 'directOff':
      return translate('thread_status_direct_off');
    case 'stopped':
      return translate('thread_status_stopped');
    default:
      return line.mine || state === 'moving'
        ? `${percent}%`
        : translate('thread_transfer_paused', percent);
  }
}

type Call = <T>(name: string, args: Record<string, unknown>) => Promise<T>;

// Opens a stored file with the desktop's opener; a file that could run is
// saved to Downloads instead.
export async function open_stored(
  key: string,
  line: ChatLine,
  onmessage: (text: string) => void,
  call: Call = invoke,
): Promise<void> {
  if (!is_ready(line)) return;
  try {
    const outcome = await call<string>('chat_file_open', { key, id: line.id });
    if (outcome === 'SavedInstead') onmessage(translate('file_saved'));
    else if (outcome === 'NoApp') onmessage(translate('err_file_no_app'));
  } catch {
    onmessage(translate('err_file_unreadable'));
  }
}

export type UrlApi = { create(blob: Blob): string; revoke(url: string): void };
export type Fetch = (key: string, id: string) => Promise<Uint8Array>;

type Entry = {
  conversation: string;
  id: string;
  result: Promise<string | null>;
  url: string | null;
  bytes: number;
  users: number;
  dropped: boolean;
};

export type Lease = { url: Promise<string | null>; release(): void };

// The page's fetched photos and voice messages, one object URL per stored
// file, fetched once per page (a failed fetch is not retried). Bounded by
// bytes: the least recently used entries that no shown line holds go first,
// and their URLs are revoked; entries of removed lines go at once.
export class MediaCache {
  private entries = new Map<string, Entry>();
  private total = 0;

  constructor(
    private readonly fetch: Fetch,
    private readonly urls: UrlApi,
    readonly limit: number,
  ) {}

  get bytes(): number {
    return this.total;
  }

  get size(): number {
    return this.entries.size;
  }

  // A shown line's hold on its media; nothing for a line without stored media.
  lease(key: string, line: ChatLine): Lease | null {
    if (!is_ready(line)) return null;
    const name = `${line.id}:${line.imagePath}`;
    let entry = this.entries.get(name);
    if (entry) {
      this.entries.delete(name);
      this.entries.set(name, entry);
    } else {
      entry = this.start(name, key, line);
    }
    const held = entry;
    held.users += 1;
    let released = false;
    return {
      url: held.result,
      release: () => {
        if (released) return;
        released = true;
        held.users -= 1;
        this.trim();
      },
    };
  }

  private start(name: string, key: string, line: ChatLine): Entry {
    const type = line.kind === 'IMAGE' ? 'image/jpeg' : 'audio/mp4';
    const entry: Entry = {
      conversation: key,
      id: line.id,
      result: Promise.resolve(null),
      url: null,
      bytes: 0,
      users: 0,
      dropped: false,
    };
    entry.result = this.fetch(key, line.id).then(
      (bytes) => {
        if (entry.dropped) return null;
        entry.url = this.urls.create(new Blob([bytes as BlobPart], { type }));
        entry.bytes = bytes.byteLength;
        this.total += entry.bytes;
        this.trim();
        return entry.url;
      },
      () => null,
    );
    this.entries.set(name, entry);
    return entry;
  }

  private remove(name: string, entry: Entry): void {
    this.entries.delete(name);
    entry.dropped = true;
    this.total -= entry.bytes;
    if (entry.url !== null) this.urls.revoke(entry.url);
    entry.url = null;
    entry.bytes = 0;
  }

  private trim(): void {
    if (this.total <= this.limit) return;
    for (const [name, entry] of this.entries) {
      if (this.total <= this.limit) break;
      if (entry.users === 0 && entry.url !== null) this.remove(name, entry);
    }
  }

  // The lines are gone (deleted, expired): their media goes with them.
  drop(key: string, ids: readonly string[]): void {
    const gone = new Set(ids);
    for (const [name, entry] of this.entries) {
      if (entry.conversation === key && gone.has(entry.id)) this.remove(name, entry);
    }
  }

  drop_conversation(key: string): void {
    for (const [name, entry] of this.entries) {
      if (entry.conversation === key) this.remove(name, entry);
    }
  }
}

// The bytes of files no shown line holds; the blobs live in the engine's
// network process as long as their URLs. Beyond the rows near the view a
// photo is fetched again (a few milliseconds) rather than kept.
const MEDIA_LIMIT = 16 * 1024 * 1024;

export const media_cache = new MediaCache(
  (key, id) => invoke<Uint8Array>('chat_media', { key, id }),
  {
    create: (blob) => URL.createObjectURL(blob),
    revoke: (url) => URL.revokeObjectURL(url),
  },
  MEDIA_LIMIT,
);

export function media_url(key: string, line: ChatLine): Lease | null {
  return media_cache.lease(key, line);
}

// Whether pictures are near the scrolled view. Only those get their
// source: the engine keeps a picture decoded while its element shows it
// (a 1280x960 photo is nearly 5 MB so), and the rows drawn ahead of the
// view would hold several screens of them.
export type Observer = Pick<IntersectionObserver, 'observe' | 'unobserve'>;
// Answers null where the engine has no such observer: every picture then
// counts as near.
export type MakeObserver = (
  callback: (entries: Pick<IntersectionObserverEntry, 'target' | 'isIntersecting'>[]) => void,
  root: Element | null,
) => Observer | null;

// Within a quarter of the view's height, so that a picture is in before
// it scrolls in.
export const NEAR_MARGIN = '25% 0px';

export class NearWatch {
  private roots = new Map<Element | null, { observer: Observer; told: Map<Element, (near: boolean) => void> }>();

  constructor(private readonly make: MakeObserver) {}

  // Tells onchange whenever target comes near root's view or leaves it;
  // answers the function that stops watching.
  watch(target: Element, root: Element | null, onchange: (near: boolean) => void): () => void {
    let watched = this.roots.get(root);
    if (!watched) {
      const told = new Map<Element, (near: boolean) => void>();
      const observer = this.make((entries) => {
        for (const entry of entries) told.get(entry.target)?.(entry.isIntersecting);
      }, root);
      if (!observer) {
        onchange(true);
        return () => {};
      }
      this.roots.set(root, (watched = { observer, told }));
    }
    const { observer, told } = watched;
    told.set(target, onchange);
    observer.observe(target);
    return () => {
      observer.unobserve(target);
      told.delete(target);
      if (told.size === 0 && this.roots.get(root) === watched) this.roots.delete(root);
    };
  }

  get roots_watched(): number {
    return this.roots.size;
  }
}

export const near_watch = new NearWatch((callback, root) =>
  typeof IntersectionObserver === 'undefined'
    ? null
    : new IntersectionObserver(callback, { root, rootMargin: NEAR_MARGIN }),
);
