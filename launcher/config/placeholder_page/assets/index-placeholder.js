// Stand-in page for builds without the page project: shows the launcher state.
let nextId = 1;
const pending = new Map();
window.__korvel = {
  deliver(m) {
    const call = pending.get(m.id);
    if (!call) return;
    pending.delete(m.id);
    if (m.type === "resolve") call.resolve(m.value);
    else if (m.type === "reject") call.reject(m.error);
  },
};
function invoke(cmd, args = {}) {
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({ id, cmd, args }));
  });
}
const root = document.getElementById("root");
const bar = document.createElement("div");
bar.style.cssText = "height:36px;display:flex;align-items:center;justify-content:space-between;padding-left:12px";
bar.textContent = "Korvel";
bar.addEventListener("mousedown", (e) => {
  if (e.button === 0 && e.target === bar) invoke("window:start_dragging");
});
const close = document.createElement("button");
close.textContent = "\u00d7";
close.style.cssText = "width:48px;height:36px;border:0;background:none;color:inherit;font-size:18px";
close.addEventListener("click", () => invoke("window:close"));
bar.appendChild(close);
const state = document.createElement("pre");
state.style.cssText = "padding:12px";
root.append(bar, state);
invoke("get_state").then(
  (s) => (state.textContent = JSON.stringify(s, null, 2)),
  (e) => (state.textContent = String(e)),
);
