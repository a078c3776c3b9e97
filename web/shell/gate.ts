import { invoke } from './bridge';

export type Gate = 'app' | 'recovery' | 'keyring';

// gateFor maps the outcome of `me` to the screen the page opens with.
export function gateFor(failure: unknown): Gate {
  if (failure && typeof failure === 'object' && 'kind' in failure) {
    const kind = (failure as { kind: unknown }).kind;
    if (kind === 'NoIdentity') return 'recovery';
    if (kind === 'KeystoreSilent') return 'keyring';
  }
  return 'app';
}

export async function startGate(call: (name: string) => Promise<unknown> = invoke): Promise<Gate> {
  try {
    await call('me');
    return 'app';
  } catch (failure) {
    return gateFor(failure);
  }
}
