// A small page-side bridge for the shell's tests: calls, channels and event listeners over the
// shell's protocol, exposed as window.testApi.
(() => {
  let nextId = 1;
  let nextChannel = 1;
  const pending = new Map();
  const channels = new Map();
  const listeners = new Map();

  window.__korvel = {
    deliver(m) {
      if (m.type === "resolve" || m.type === "reject") {
        const call = pending.get(m.id);
        if (!call) return;
        pending.delete(m.id);
        if (m.type === "resolve") call.resolve(m.value);
        else call.reject(m.error);
      } else if (m.type === "channel") {
        const fn = channels.get(m.channel);
        if (fn) fn(m.message);
      } else if (m.type === "event") {
        for (const fn of listeners.get(m.event) || []) fn(m.payload);
      }
    },
  };

  window.testApi = {
    invoke(cmd, args = {}) {
      const id = nextId++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({ id, cmd, args }));
      });
    },
    channel(fn) {
      const n = nextChannel++;
      channels.set(n, fn);
      return { __channel: n };
    },
    listen(event, fn) {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(fn);
    },
    post(text) {
      window.webkit.messageHandlers.ipc.postMessage(text);
    },
  };
  window.bridgeLoaded = true;
})();
