// Lines, a stand-in core and a stand-in app lock for the tests.
import type { ChatLine } from '../chats/lines';
import type { Lock } from '../people/identity.svelte';

export function line(fields: Partial<ChatLine>): ChatLine {
  return {
    id: 'a',
    mine: false,
    text: '',
    atMs: 0,
    atUs: 0,
    kind: 'TEXT',
    imagePath: null,
    status: 'SENT',
    durationSec: 0,
    progress: 1,
    ttlSec: 0,
    expireAtMs: 0,
    forwarded: false,
    ...fields,
  };
}

// Lines n..m-1 with ids "L<n>" and times n µs apart.
export function lines(from: number, to: number, fields: Partial<ChatLine> = {}): ChatLine[] {
  return Array.from({ length: to - from }, (_, i) =>
    line({ id: `L${from + i}`, atUs: (from + i) * 1_000_000, atMs: (from + i) * 1000, ...fields }),
  );
}

export type Deferred<T> = { promise: Promise<T>; resolve: (v: T) => void; reject: (e: unknown) => void };

export function deferred<T>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

// A core whose answers the test gives per command: a value, a function of
// the arguments, or a deferred answer the test settles.
export function fakeCore(answers: Record<string, unknown>) {
  const sent: [string, Record<string, unknown>][] = [];
  const handlers = new Map<string, Set<(payload: unknown) => void>>();
  const call = async <T>(name: string, args: Record<string, unknown> = {}): Promise<T> => {
    sent.push([name, args]);
    let answer = answers[name];
    if (typeof answer === 'function') answer = answer(args);
    if (answer && typeof answer === 'object' && 'promise' in answer) answer = (answer as Deferred<unknown>).promise;
    const value = await answer;
    if (value instanceof Failed) throw value.failure;
    return value as T;
  };
  const listen = <T>(name: string, handler: (payload: T) => void) => {
    const set = handlers.get(name) ?? new Set();
    handlers.set(name, set);
    set.add(handler as (payload: unknown) => void);
    return () => set.delete(handler as (payload: unknown) => void);
  };
  const emit = (name: string, payload: unknown) => {
    for (const h of handlers.get(name) ?? []) h(payload);
  };
  const names = () => sent.map(([n]) => n);
  return { call, listen, emit, sent, names, handlers };
}

export class Failed {
  constructor(readonly failure: unknown) {}
}

export const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

// An app lock whose check answers allow (or fails), recording each reason.
export function lockOf(available: boolean | null, allow: boolean | 'throw' = true): Lock & { reasons: string[] } {
  const reasons: string[] = [];
  return {
    reasons,
    available,
    start: async () => {},
    check: async (reason: string) => {
      reasons.push(reason);
      if (allow === 'throw') throw new Error('no agent');
      return allow;
    },
  };
}
