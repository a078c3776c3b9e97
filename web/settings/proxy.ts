// The proxy form: an edited copy of the record's proxy, and what a save
// stores from it.
import type { Proxy } from '../shell/settings.svelte';

export type ProxyCopy = Omit<Proxy, 'port'> & { port: number | string | null | undefined };

// copyOf: the form's copy of a stored proxy. Port 0 (none stored) shows as
// an empty field: the field accepts 1 to 65535 only, and a 0 in it would
// refuse every save.
export const copyOf = (proxy: Proxy): ProxyCopy => ({ ...proxy, port: proxy.port === 0 ? null : proxy.port });

export const socksOn = (copy: ProxyCopy): boolean => copy.kind !== 'http';
export const socksBody = (copy: ProxyCopy): string =>
  copy.kind === 'http' ? 'settings_http_connect_body' : 'settings_socks5_body';

export function storedProxy(copy: ProxyCopy): Proxy {
  const host = copy.host.trim();
  const kind = host === '' ? 'none' : copy.kind === 'http' ? 'http' : 'socks5';
  const number = typeof copy.port === 'number' ? copy.port : copy.port == null || copy.port.trim() === '' ? NaN : Number(copy.port);
  const port = Number.isFinite(number) ? number : 0;
  return { kind, host, port, username: copy.username, password: copy.password };
}

type Store = { update(patch: { proxy: Proxy }): Promise<void>; failure: string | null };

// saveProxy writes the proxy and answers whether it was saved: a failed
// write leaves the screen open with the store's failure, and no tick.
export async function saveProxy(copy: ProxyCopy, store: Store, close: () => void): Promise<boolean> {
  await store.update({ proxy: storedProxy(copy) });
  if (store.failure !== null) return false;
  close();
  return true;
}
