import { beforeAll, describe, expect, it } from 'vitest';

// The bridge against a stand-in of the shell's message handler: what the page posts is
// recorded, and the test delivers the shell's items through window.__korvel.deliver.
interface Posted {
  id: number;
  cmd: string;
  args: Record<string, unknown>;
}
const posted: Posted[] = [];
(globalThis as Record<string, unknown>).window = {
  webkit: { messageHandlers: { ipc: { postMessage: (text: string) => posted.push(JSON.parse(text)) } } },
};

let bridge: typeof import('./bridge');
beforeAll(async () => {
  bridge = await import('./bridge');
});
const deliver = (m: unknown) => (window as unknown as { __korvel: { deliver(m: unknown): void } }).__korvel.deliver(m);
const last = () => posted[posted.length - 1];

describe('the bridge', () => {
  it('posts {id, cmd, args} with unique ids and channels as {"__channel": n}', () => {
    const c = new bridge.Channel(() => {});
    void bridge.invoke('install', { onEvent: c });
    void bridge.invoke('get_state');
    const [a, b] = posted.slice(-2);
    expect(a.cmd).toBe('install');
    expect(a.args).toEqual({ onEvent: { __channel: c.id } });
    expect(b).toEqual({ id: b.id, cmd: 'get_state', args: {} });
    expect(a.id).not.toBe(b.id);
  });

  it('resolves with the value and rejects with the text', async () => {
    const ok = bridge.invoke('check_update');
    deliver({ type: 'resolve', id: last().id, value: true });
    await expect(ok).resolves.toBe(true);
    const bad = bridge.invoke('launch', { mode: 'play' });
    deliver({ type: 'reject', id: last().id, error: 'dolphinRunning' });
    await expect(bad).rejects.toBe('dolphinRunning');
  });

  it('keeps the cause the launcher sends beside a rejection', async () => {
    const full = bridge.invoke('install', { onEvent: new bridge.Channel(() => {}) });
    deliver({ type: 'reject', id: last().id, error: 'No space left on device (os error 28)', cause: 'noSpace' });
    const rejection = await full.then(() => null, (r: unknown) => r);
    expect(rejection).toBeInstanceOf(bridge.CommandRefusal);
    expect(rejection).toMatchObject({ message: 'No space left on device (os error 28)', failureCause: 'noSpace' });
  });

  it('passes channel messages in order while the call runs and drops them once it has settled', async () => {
    const got: unknown[] = [];
    const c = new bridge.Channel((m) => got.push(m));
    const call = bridge.invoke('install', { onEvent: c });
    const id = last().id;
    deliver({ type: 'channel', channel: c.id, message: { kind: 'downloading', done: 1, total: 2 } });
    deliver({ type: 'channel', channel: c.id, message: { kind: 'unpacking' } });
    deliver({ type: 'resolve', id, value: null });
    deliver({ type: 'channel', channel: c.id, message: { kind: 'downloading', done: 0, total: 2 } });
    await call;
    expect(got).toEqual([{ kind: 'downloading', done: 1, total: 2 }, { kind: 'unpacking' }]);
  });

  it('drops channel messages after a rejection too, and answers to unknown ids', async () => {
    const got: unknown[] = [];
    const c = new bridge.Channel((m) => got.push(m));
    const call = bridge.invoke('login', { onEvent: c });
    deliver({ type: 'reject', id: last().id, error: 'loginCancelled' });
    deliver({ type: 'channel', channel: c.id, message: { kind: 'waiting' } });
    deliver({ type: 'resolve', id: 999999, value: 1 });
    await expect(call).rejects.toBe('loginCancelled');
    expect(got).toEqual([]);
  });

  it('gives events to every listener in order until it unsubscribes; a throwing listener hurts no other', async () => {
    const got: string[] = [];
    const un1 = await bridge.listen('practice-status', (p) => got.push(`a:${p}`));
    await bridge.listen('practice-status', () => {
      throw new Error('listener fault');
    });
    const un3 = await bridge.listen('practice-status', (p) => got.push(`c:${p}`));
    const quiet = console.error;
    console.error = () => {};
    deliver({ type: 'event', event: 'practice-status', payload: 'dolphin' });
    un1();
    deliver({ type: 'event', event: 'practice-status', payload: 'menu' });
    deliver({ type: 'event', event: 'dolphin-running', payload: true });
    console.error = quiet;
    un3();
    expect(got).toEqual(['a:dolphin', 'c:dolphin', 'c:menu']);
  });
});
