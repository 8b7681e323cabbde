// Development stand-in for js/bridge.js, used only by the page preview (dev/preview) while the
// program's own bridge.js is absent. It keeps the same contract: orvanta.api.X(...args) returns a
// Promise settled through window.__orvanta_settle(id, ok, value), the call going out as
// window.__orvanta_call(JSON.stringify({id, method, args})); orvanta_modal(title, text, buttons)
// resolves with the chosen label.
"use strict";

(function () {
  const pending = new Map();
  let next = 1;

  window.__orvanta_settle = function (id, ok, value) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(value);
    else call.reject(new Error(typeof value === "string" ? value : JSON.stringify(value)));
  };

  const api = new Proxy({}, {
    get(_, method) {
      if (typeof method !== "string" || method === "then") return undefined;
      return (...args) => new Promise((resolve, reject) => {
        const id = next++;
        pending.set(id, {resolve, reject});
        window.__orvanta_call(JSON.stringify({id, method, args}));
      });
    },
  });
  window.orvanta = {api};

  window.orvanta_modal = function (title, text, buttons) {
    return new Promise((resolve) => {
      const overlay = document.createElement("div");
      overlay.className = "orvanta-modal";
      const panel = document.createElement("div");
      panel.className = "orvanta-modal-panel";
      panel.setAttribute("role", "dialog");
      panel.setAttribute("aria-modal", "true");
      const h = document.createElement("div");
      h.className = "orvanta-modal-title";
      h.textContent = title;
      const p = document.createElement("div");
      p.className = "orvanta-modal-text";
      p.textContent = text;
      const row = document.createElement("div");
      row.className = "orvanta-modal-buttons";
      (buttons && buttons.length ? buttons : ["OK"]).forEach((label, i) => {
        const b = document.createElement("button");
        b.textContent = label;
        b.addEventListener("click", () => {
          overlay.remove();
          resolve(label);
        });
        row.appendChild(b);
        if (i === 0) setTimeout(() => b.focus(), 0);
      });
      panel.append(h, p, row);
      overlay.appendChild(panel);
      document.body.appendChild(overlay);
    });
  };
})();
