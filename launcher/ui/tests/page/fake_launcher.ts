// A fake launcher that answers the page through the real bridge protocol: it stands in for
// window.webkit.messageHandlers.ipc and answers by calling window.__korvel.deliver(m), one item
// per task, in order, as the shell does. Installed with page.addInitScript, so it is written as
// one self-contained function.

export interface Answer {
  value?: unknown;
  error?: string;
  /** Channel messages sent before the answer. */
  messages?: unknown[];
  /** Channel messages sent after the answer (a shell must not do this; the page must cope). */
  lateMessages?: unknown[];
  /** Keep the call pending until the test releases it. */
  hold?: boolean;
  /** Changes to the launcher state made when the answer is sent. */
  state?: Record<string, unknown>;
  /** Events emitted right after the answer. */
  events?: Array<{ event: string; payload: unknown }>;
}

export interface FakeConfig {
  state: Record<string, unknown>;
  /** Per command: one answer for every call, or a list used call by call (the last one repeats). */
  answers?: Record<string, Answer | Answer[]>;
  dolphinSettings?: Record<string, unknown>;
  localStorage?: Record<string, string>;
}

export interface Call {
  id: number;
  cmd: string;
  args: Record<string, unknown>;
}

export function installFakeLauncher(config: FakeConfig): void {
  type Item = Record<string, unknown>;
  const w = window as unknown as Record<string, any>;
  if (config.localStorage && !sessionStorage.getItem('fake-storage-set')) {
    for (const [k, v] of Object.entries(config.localStorage)) localStorage.setItem(k, v);
    sessionStorage.setItem('fake-storage-set', '1');
  }
  const state: Record<string, unknown> = {
    osLocale: 'en-US', language: null, installed: false, isoPath: null, user: null,
    dolphinRunning: false, webUrl: 'https://tandro-hq.example', online: false, ...config.state,
  };
  let dolphinSettings: Record<string, unknown> = {
    fullscreen: false, borderless: false, rumble: true, sidePanel: true, pelkoLevel: 1, pelkoCharacter: '',
    practiceLevel: 4, ...(config.dolphinSettings ?? {}),
  };
  const answers: Record<string, any> = JSON.parse(JSON.stringify(config.answers ?? {}));
  const calls: Array<{ id: number; cmd: string; args: Record<string, unknown> }> = [];
  const held: Array<{ id: number; cmd: string; args: Record<string, unknown> }> = [];

  // One delivered item per task, FIFO, through a message port (which a faked clock leaves alone).
  const queue: Item[] = [];
  const port = new MessageChannel();
  port.port1.onmessage = () => {
    const item = queue.shift();
    if (item) w.__korvel.deliver(item);
  };
  const send = (item: Item) => {
    queue.push(item);
    port.port2.postMessage(null);
  };

  const channelOf = (args: Record<string, unknown>): number | undefined => {
    for (const v of Object.values(args)) {
      if (v && typeof v === 'object' && '__channel' in (v as object)) return (v as { __channel: number }).__channel;
    }
    return undefined;
  };

  const defaults = (cmd: string, args: Record<string, unknown>): Record<string, unknown> => {
    switch (cmd) {
      case 'get_state':
        return { value: null };
      case 'set_language':
        return { value: null, state: { language: args.language } };
      case 'install':
        return { value: null, messages: [{ kind: 'unpacking' }], state: { installed: true } };
      case 'check_update':
        return { value: false };
      case 'check_launcher_update':
      case 'pick_iso':
      case 'player_stats':
      case 'duo_state':
      case 'duo_invite':
      case 'duo_leave':
      case 'open_web':
      case 'logout':
      case 'reopen_login':
      case 'cancel_login':
        return { value: null };
      case 'check_iso':
        return { value: { validity: 'valid', name: 'NTSC-U 1.02' } };
      case 'save_iso':
        return { value: null, state: { isoPath: args.path } };
      case 'dolphin_settings':
        return { value: null };
      case 'set_dolphin_settings':
        return { value: null };
      case 'launch':
        return { value: null };
      default:
        if (cmd.startsWith('window:')) return { value: null };
        return { error: `command ${cmd} not found` };
    }
  };

  const perform = (call: { id: number; cmd: string; args: Record<string, unknown> }, answer: Record<string, any>) => {
    const channel = channelOf(call.args);
    for (const message of answer.messages ?? []) send({ type: 'channel', channel, message });
    if (answer.state) Object.assign(state, answer.state);
    if ('error' in answer) {
      send({ type: 'reject', id: call.id, error: answer.error });
    } else {
      let value = answer.value;
      if (call.cmd === 'get_state') value = JSON.parse(JSON.stringify(state));
      if (call.cmd === 'dolphin_settings' && value === null) value = { ...dolphinSettings };
      if (call.cmd === 'set_dolphin_settings') dolphinSettings = { ...(call.args.settings as object) };
      send({ type: 'resolve', id: call.id, value });
    }
    for (const message of answer.lateMessages ?? []) send({ type: 'channel', channel, message });
    for (const e of answer.events ?? []) {
      if (e.event === 'dolphin-running') state.dolphinRunning = e.payload;
      send({ type: 'event', event: e.event, payload: e.payload });
    }
  };

  const next = (cmd: string, args: Record<string, unknown>) => {
    const a = answers[cmd];
    if (Array.isArray(a)) return a.length > 1 ? a.shift() : a[0];
    return a ?? defaults(cmd, args);
  };

  w.webkit = {
    messageHandlers: {
      ipc: {
        postMessage(text: string) {
          const call = JSON.parse(text);
          calls.push(call);
          const answer = next(call.cmd, call.args);
          if (answer.hold) held.push(call);
          else perform(call, answer);
        },
      },
    },
  };

  const takeHeld = (cmd: string) => {
    const at = held.findIndex((c) => c.cmd === cmd);
    if (at < 0) throw new Error(`no held call of ${cmd}`);
    return held.splice(at, 1)[0];
  };

  w.__fake = {
    calls,
    state,
    get dolphinSettings() {
      return dolphinSettings;
    },
    /** Answers the oldest held call of `cmd`; without an answer, with its default one. */
    release(cmd: string, answer?: Record<string, unknown>) {
      const call = takeHeld(cmd);
      perform(call, answer ?? defaults(cmd, call.args));
    },
    /** Sends a channel message to the oldest held call of `cmd`. */
    progress(cmd: string, message: unknown) {
      const call = held.find((c) => c.cmd === cmd);
      if (!call) throw new Error(`no held call of ${cmd}`);
      send({ type: 'channel', channel: channelOf(call.args), message });
    },
    emit(event: string, payload: unknown) {
      if (event === 'dolphin-running') state.dolphinRunning = payload;
      send({ type: 'event', event, payload });
    },
    setState(patch: Record<string, unknown>) {
      Object.assign(state, patch);
    },
    setAnswer(cmd: string, answer: unknown) {
      answers[cmd] = answer;
    },
  };
}
