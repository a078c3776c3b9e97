// How the page reaches the core: a command is a POST to the bridge origin,
// answered with JSON, raw bytes or a failure value; events arrive through a
// function the shell calls with the payload as an argument; channels are
// pulled message by message until their end mark.

const BRIDGE = 'ostrelid-ipc://localhost/';

export type FailureRecord = { kind: string; detail?: unknown };
export type Failure = FailureRecord | string;
export type Args = Record<string, unknown>;

let nextChannelId = 1;

// A channel that the page creates around a handler and passes as a command
// argument. Messages are handed over strictly in index order.
export class Channel<T = Uint8Array> {
  readonly id = nextChannelId++;
  private next = 0;
  private end: number | null = null;
  private held = new Map<number, T>();
  private pulling = false;
  closed = false;

  constructor(private readonly onmessage: (message: T) => void) {}

  toJSON(): Args {
    return { __ostrelidChannel: this.id };
  }

  // Takes one message (or the end mark) by its index.
  receive(index: number, message: T): void {
    if (this.closed || index < this.next) return;
    this.held.set(index, message);
    this.flush();
  }

  finish(endIndex: number): void {
    this.end = endIndex;
    this.flush();
  }

  close(): void {
    this.closed = true;
    this.held.clear();
  }

  private flush(): void {
    while (!this.closed && this.held.has(this.next)) {
      const message = this.held.get(this.next) as T;
      this.held.delete(this.next);
      this.next += 1;
      this.onmessage(message);
    }
    if (this.end !== null && this.next >= this.end) this.closed = true;
  }

  // Pulls until the end mark, a refusal, or close().
  async pull(): Promise<void> {
    if (this.pulling) return;
    this.pulling = true;
    while (!this.closed) {
      let response: Response;
      try {
        response = await fetch(`${BRIDGE}_channel/${this.id}`, { method: 'POST' });
      } catch {
        this.close();
        break;
      }
      if (!response.ok) {
        this.close();
        break;
      }
      const end = response.headers.get('x-ostrelid-end');
      if (end !== null) {
        this.finish(Number(end));
        break;
      }
      const index = Number(response.headers.get('x-ostrelid-index'));
      const bytes = response.headers.get('x-ostrelid-answer') === 'bytes';
      const message = bytes ? new Uint8Array(await response.arrayBuffer()) : await response.json();
      this.receive(index, message as T);
    }
  }
}

// invoke sends a command: an object of arguments (an empty one when there
// are none), or bytes for a raw-body command with its headers beside them.
// It settles with the answer or rejects with the failure value.
export async function invoke<T = unknown>(
  name: string,
  args: Args | Uint8Array = {},
  headers: Record<string, string> = {},
): Promise<T> {
  const raw = args instanceof Uint8Array;
  // Encoded whole: a blank, "?", "#" or "/" in a name must reach the shell
  // as part of the name, not as URL syntax.
  const response = await fetch(BRIDGE + encodeURIComponent(name), {
    method: 'POST',
    headers: { ...headers, 'x-ostrelid-payload': raw ? 'bytes' : 'json' },
    body: raw ? (args as BodyInit) : JSON.stringify(args),
  });
  if (response.headers.get('x-ostrelid-answer') === 'bytes') {
    return new Uint8Array(await response.arrayBuffer()) as T;
  }
  const text = await response.text();
  const value = text === '' ? null : JSON.parse(text);
  if (!raw) {
    for (const arg of Object.values(args)) {
      if (arg instanceof Channel) {
        if (response.ok) void arg.pull();
        else arg.close();
      }
    }
  }
  if (!response.ok) throw value as Failure;
  return value as T;
}

type Handler = (payload: unknown) => void;
const listeners = new Map<string, Set<Handler>>();

// The shell delivers every event here, the payload as JSON text.
declare global {
  interface Window {
    __ostrelid?: { event: (name: string, payload: string) => void };
  }
}
if (typeof window !== 'undefined') {
  window.__ostrelid = {
    event(name: string, payload: string) {
      let value: unknown;
      try {
        value = JSON.parse(payload);
      } catch {
        return;
      }
      for (const handler of listeners.get(name) ?? []) {
        try {
          handler(value);
        } catch {
          // One listener's fault does not keep the others from the event.
        }
      }
    },
  };
}

// listen subscribes to an event; answers the stop action.
export function listen<T>(name: string, handler: (payload: T) => void): () => void {
  const set = listeners.get(name) ?? new Set<Handler>();
  listeners.set(name, set);
  const wrapped = handler as Handler;
  set.add(wrapped);
  return () => set.delete(wrapped);
}

// failureText turns a rejection into text: a record's detail or kind, a
// text as it is, an error's message.
export function failureText(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error) return failure.message;
  if (failure && typeof failure === 'object' && 'kind' in failure) {
    const record = failure as FailureRecord;
    return typeof record.detail === 'string' ? record.detail : record.kind;
  }
  return String(failure);
}
