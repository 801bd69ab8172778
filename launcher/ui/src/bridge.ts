// The page's side of the shell bridge.
//
// Page -> shell: window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({id, cmd, args})),
// `id` unique per page load. A progress channel travels inside `args` as {"__channel": n}.
// Shell -> page: the shell calls window.__korvel.deliver(m) for each queued item: an answer
// (resolve / reject) of a call, a message on a channel, or an event for every listener.
//
// Everything runs on the page's one script thread; deliver() is only ever called from the
// shell's queue, never re-entrantly from inside a call.

export type ShellMessage =
  | { type: 'resolve'; id: number; value: unknown }
  | { type: 'reject'; id: number; error: string; cause?: string; detail?: string }
  | { type: 'channel'; channel: number; message: unknown }
  | { type: 'event'; event: string; payload: unknown };

interface IpcHandler {
  postMessage(text: string): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { ipc?: IpcHandler } };
    __korvel?: { deliver(m: ShellMessage): void };
  }
}

/** A progress channel: made fresh for one call and passed inside its argument object. */
export class Channel<T = unknown> {
  readonly id: number;
  constructor(readonly onMessage: (message: T) => void) {
    this.id = nextChannelId++;
  }
  toJSON(): { __channel: number } {
    return { __channel: this.id };
  }
}

/**
 * A refusal that comes with the cause the launcher names beside its text (its own files, a program
 * it starts, an installation, a launcher update): the page words it from `failureCause`, never
 * from the text. Its `detail` (empty: none) is for the small print: the system's text beside a
 * failure code whose reason was the system's, or the file that could not be read with the
 * system's text. A refusal with neither stays the plain text.
 */
export class CommandRefusal extends Error {
  constructor(
    message: string,
    readonly failureCause: string,
    readonly detail = '',
  ) {
    super(message);
    this.name = 'CommandRefusal';
  }
}

interface PendingCall {
  resolve(value: unknown): void;
  reject(error: unknown): void;
  channels: number[];
}

let nextCallId = 1;
let nextChannelId = 1;
const pending = new Map<number, PendingCall>();
const channels = new Map<number, Channel<unknown>>();
const listeners = new Map<string, Array<(payload: unknown) => void>>();

function report(where: string, error: unknown): void {
  console.error(`bridge: ${where}:`, error);
}

function channelsIn(args: Record<string, unknown>): Channel<unknown>[] {
  return Object.values(args).filter((v): v is Channel<unknown> => v instanceof Channel);
}

/**
 * Calls a shell command. Yields its JSON answer, or fails with the rejection text. The channels
 * inside `args` live exactly as long as the call: once it has settled, late messages on them are
 * dropped, so a finished job can never be moved back by a stale progress message.
 */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const ipc = typeof window === 'undefined' ? undefined : window.webkit?.messageHandlers?.ipc;
  if (!ipc) return Promise.reject('the launcher bridge is not available');
  const id = nextCallId++;
  const own = channelsIn(args);
  return new Promise<T>((resolve, reject) => {
    for (const c of own) channels.set(c.id, c);
    pending.set(id, {
      resolve: resolve as (value: unknown) => void,
      reject,
      channels: own.map((c) => c.id),
    });
    try {
      ipc.postMessage(JSON.stringify({ id, cmd, args }));
    } catch (error) {
      settle(id);
      reject(error instanceof Error ? error.message : String(error));
    }
  });
}

function settle(id: number): PendingCall | undefined {
  const call = pending.get(id);
  if (!call) return undefined;
  pending.delete(id);
  for (const c of call.channels) channels.delete(c);
  return call;
}

/** Subscribes to a shell event; yields the operation that ends the subscription. */
export function listen<T = unknown>(event: string, callback: (payload: T) => void): Promise<() => void> {
  const cb = callback as (payload: unknown) => void;
  const list = listeners.get(event) ?? [];
  list.push(cb);
  listeners.set(event, list);
  return Promise.resolve(() => {
    const now = listeners.get(event);
    if (!now) return;
    const at = now.indexOf(cb);
    if (at >= 0) now.splice(at, 1);
  });
}

function refusalOf(m: { error: string; cause?: string; detail?: string }): CommandRefusal | string {
  const cause = typeof m.cause === 'string' ? m.cause : '';
  const detail = typeof m.detail === 'string' ? m.detail : '';
  return cause !== '' || detail !== '' ? new CommandRefusal(m.error, cause, detail) : m.error;
}

/** Hands one queued item from the shell to the page. */
export function deliver(m: ShellMessage): void {
  switch (m?.type) {
    case 'resolve':
      settle(m.id)?.resolve(m.value);
      return;
    case 'reject':
      settle(m.id)?.reject(refusalOf(m));
      return;
    case 'channel': {
      const c = channels.get(m.channel);
      if (!c) return; // its call has settled (or never existed): drop
      try {
        c.onMessage(m.message);
      } catch (error) {
        report(`channel ${m.channel}`, error);
      }
      return;
    }
    case 'event':
      // A copy, so that a listener that unsubscribes while being called does not skip the next.
      for (const cb of [...(listeners.get(m.event) ?? [])]) {
        try {
          cb(m.payload);
        } catch (error) {
          report(`event ${m.event}`, error);
        }
      }
      return;
    default:
      report('deliver', `unknown message ${JSON.stringify(m)}`);
  }
}

if (typeof window !== 'undefined') window.__korvel = { deliver };

/** The page's own window. The page does not wait for these; their failures are ignored. */
export const appWindow = {
  minimize: () => void invoke('window:minimize').catch(() => {}),
  toggleMaximize: () => void invoke('window:toggle_maximize').catch(() => {}),
  close: () => void invoke('window:close').catch(() => {}),
  startDragging: () => void invoke('window:start_dragging').catch(() => {}),
};
