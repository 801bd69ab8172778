// A fake launcher that answers the page through the real bridge protocol: it stands in for
// window.webkit.messageHandlers.ipc and answers by calling window.__korvel.deliver(m), one item
// per task, in order, as the shell does. Installed with page.addInitScript, so it is written as
// one self-contained function.

export function installFakeLauncher(config) {
  const w = window;
  // Every load starts from the local storage the test asks for.
  localStorage.clear();
  for (const [k, v] of Object.entries(config.localStorage ?? {})) localStorage.setItem(k, v);
  const state = {
    osLocale: 'en-US', language: null, installed: false, isoPath: null, user: null,
    dolphinRunning: false, webUrl: 'https://tandro-hq.example', online: false, ...config.state,
  };
  let dolphinSettings = {
    fullscreen: false, borderless: false, rumble: true, sidePanel: true, pelkoLevel: 1, pelkoCharacter: '',
    practiceLevel: 4, ...(config.dolphinSettings ?? {}),
  };
  const answers = JSON.parse(JSON.stringify(config.answers ?? {}));
  const calls = [];
  const held = [];

  // One delivered item per task, FIFO, through a message port (which a faked clock leaves alone).
  const queue = [];
  const port = new MessageChannel();
  port.port1.onmessage = () => {
    const item = queue.shift();
    if (item) w.__korvel.deliver(item);
  };
  const send = (item) => {
    queue.push(item);
    port.port2.postMessage(null);
  };

  const channelOf = (args) => {
    for (const v of Object.values(args)) {
      if (v && typeof v === 'object' && '__channel' in v) return v.__channel;
    }
    return undefined;
  };

  const defaults = (cmd, args) => {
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

  const perform = (call, answer) => {
    const channel = channelOf(call.args);
    for (const message of answer.messages ?? []) send({ type: 'channel', channel, message });
    if (answer.state) Object.assign(state, answer.state);
    if ('error' in answer) {
      // The cause travels beside the text, as the launcher sends it for the failures it names one for.
      send({
        type: 'reject',
        id: call.id,
        error: answer.error,
        ...(answer.cause ? { cause: answer.cause } : {}),
        ...(answer.detail ? { detail: answer.detail } : {}),
      });
    } else {
      let value = answer.value;
      if (call.cmd === 'get_state') value = JSON.parse(JSON.stringify(state));
      if (call.cmd === 'dolphin_settings' && value === null) value = { ...dolphinSettings };
      if (call.cmd === 'set_dolphin_settings') dolphinSettings = { ...call.args.settings };
      send({ type: 'resolve', id: call.id, value });
    }
    for (const message of answer.lateMessages ?? []) send({ type: 'channel', channel, message });
    for (const e of answer.events ?? []) {
      if (e.event === 'dolphin-running') state.dolphinRunning = e.payload;
      send({ type: 'event', event: e.event, payload: e.payload });
    }
  };

  const next = (cmd, args) => {
    const a = answers[cmd];
    if (Array.isArray(a)) return a.length > 1 ? a.shift() : a[0];
    return a ?? defaults(cmd, args);
  };

  w.webkit = {
    messageHandlers: {
      ipc: {
        postMessage(text) {
          const call = JSON.parse(text);
          // When the page made the call, by the page's own clock (a faked one when the test has it).
          call.at = Date.now();
          calls.push(call);
          const answer = next(call.cmd, call.args);
          if (answer.hold) held.push(call);
          else perform(call, answer);
        },
      },
    },
  };

  const takeHeld = (cmd) => {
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
    release(cmd, answer) {
      const call = takeHeld(cmd);
      perform(call, answer ?? defaults(cmd, call.args));
    },
    /** Sends a channel message to the oldest held call of `cmd`. */
    progress(cmd, message) {
      const call = held.find((c) => c.cmd === cmd);
      if (!call) throw new Error(`no held call of ${cmd}`);
      send({ type: 'channel', channel: channelOf(call.args), message });
    },
    emit(event, payload) {
      if (event === 'dolphin-running') state.dolphinRunning = payload;
      send({ type: 'event', event, payload });
    },
    setState(patch) {
      Object.assign(state, patch);
    },
    setAnswer(cmd, answer) {
      answers[cmd] = answer;
    },
  };
}

/** An init script that installs the fake with the configuration in the page address's "fake" query. */
export function fakeFromAddressScript() {
  return `(${installFakeLauncher.toString()})(JSON.parse(new URLSearchParams(location.search).get('fake') ?? '{"state":{}}'));`;
}
