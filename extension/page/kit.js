// The page side of the extension: injected into a bookmaker tab before the bookmaker's adapter
// (adapters/<id>.js), it keeps the adapter and answers the service worker's requests.
//
// The service worker calls run(op, args) through chrome.scripting. Ops that read the page return
// plain values; an op whose adapter method returns an element is answered with where that element
// is on the screen ("target"), after scrolling it into view, so that the program can click it.
// Injecting again is harmless: the kit and the adapter register once per document.
//
// A bet slip may live in an iframe: an adapter names that frame with `slipFrame` ({url: a regular
// expression matched against frame addresses}) and its slip methods are then run by the service
// worker in that frame (see lib/frames.js); in the top frame they answer {frame: <url pattern>}.
// An element found in a frame is placed within that frame's viewport; the service worker adds
// the frame's offset in the tab, which the parent frame measures (frameProbe below).
"use strict";

(() => {
  if (globalThis.__orvanta) return;

  const adapters = new Map();

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  // The next frame, or 50 ms in a tab that is not painting (frames wait while it is hidden).
  const frame = () => new Promise((resolve) => {
    requestAnimationFrame(() => resolve());
    setTimeout(resolve, 50);
  });

  // Shared helpers for the adapters.
  const kit = {
    sleep,
    text(element) {
      return element ? element.textContent.replace(/\s+/g, " ").trim() : "";
    },
    // A runner's name without a trap or cloth number: "3. Swift Lad" -> "Swift Lad".
    runnerName(shown) {
      return String(shown).replace(/\s+/g, " ").trim().replace(/^\(?\d+\)?\.?\s+/, "");
    },
    sameRunner(a, b) {
      return kit.runnerName(a).toLowerCase() === kit.runnerName(b).toLowerCase();
    },
    // Decimal odds of a quoted price: "11/4" -> 3.75, "EVS" -> 2, "3.5" -> 3.5; null otherwise.
    decimalOdds(quoted) {
      const text = String(quoted).trim().toUpperCase();
      if (text === "EVS" || text === "EVENS") return 2;
      const fraction = /^(\d+)\s*\/\s*(\d+)$/.exec(text);
      if (fraction) {
        const denominator = Number(fraction[2]);
        if (!denominator) return null;
        return Math.round((1 + Number(fraction[1]) / denominator) * 1e6) / 1e6;
      }
      if (/^\d+(\.\d+)?$/.test(text)) {
        const value = Number(text);
        return value > 1 ? value : null;
      }
      return null;
    },
    // "14:30 Kempton" and a page's "14:30 Kempton Park" name the same race: the time and the
    // venue's first word decide.
    sameRace(raceName, shown) {
      const key = (name) => {
        const match = /^(\d{1,2}):(\d{2})\s+(\S+)/.exec(String(name).trim());
        if (!match) return null;
        return match[1].padStart(2, "0") + ":" + match[2] + " " + match[3].toLowerCase();
      };
      const a = key(raceName);
      return a !== null && a === key(shown);
    },
  };

  async function target(element) {
    element.scrollIntoView({ block: "center", inline: "nearest" });
    await frame();
    await frame();
    const rect = element.getBoundingClientRect();
    const x = Math.round((rect.left + rect.width / 2) * 100) / 100;
    const y = Math.round((rect.top + rect.height / 2) * 100) / 100;
    return {
      found: true,
      x,
      y,
      width: rect.width,
      height: rect.height,
      visible: rect.width > 0 && rect.height > 0 && x >= 0 && y >= 0 &&
          x < window.innerWidth && y < window.innerHeight,
      page_title: document.title,
      window_outer_width: window.outerWidth,
      window_outer_height: window.outerHeight,
      window_inner_width: window.innerWidth,
      window_inner_height: window.innerHeight,
    };
  }

  // The adapter methods that read or point into the bet slip.
  const SLIP_METHODS = ["slipSelection", "eachWayToggle", "eachWayOn", "stakeField", "stakeValue",
                        "submitButton", "betOutcome"];

  async function run(adapterId, op, args) {
    const adapter = adapters.get(adapterId);
    if (!adapter) return { error: "no_adapter" };
    if (op === "describe") {
      return { url: location.href, title: document.title, ready: document.readyState };
    }
    const slipFrame = adapter.slipFrame && typeof adapter.slipFrame.url === "string";
    if (slipFrame && window === window.top && SLIP_METHODS.includes(op)) {
      return { frame: adapter.slipFrame.url };
    }
    if (typeof adapter[op] !== "function") return { error: "unknown_op", op };
    try {
      const value = await adapter[op](...(args || []));
      if (value instanceof Element) return { value: await target(value) };
      return { value: value === undefined ? null : value };
    } catch (error) {
      return { error: "page_error", message: String(error && error.message || error) };
    }
  }

  // Where a child frame's viewport sits in this frame's viewport. The child posts a message with
  // a token the service worker made; its source names the iframe element, across origins too.
  const probes = new Map();
  const listening = new Set();
  function contentBox(iframe) {
    const rect = iframe.getBoundingClientRect();
    const style = getComputedStyle(iframe);
    return {
      left: rect.left + iframe.clientLeft + (parseFloat(style.paddingLeft) || 0),
      top: rect.top + iframe.clientTop + (parseFloat(style.paddingTop) || 0),
    };
  }
  window.addEventListener("message", (event) => {
    const token = event.data && event.data.orvantaFrame;
    if (typeof token !== "string" || !listening.has(token)) return;
    for (const iframe of document.querySelectorAll("iframe, frame")) {
      if (iframe.contentWindow === event.source) {
        listening.delete(token);
        probes.set(token, contentBox(iframe));
        return;
      }
    }
  });
  const frameProbe = {
    // In the parent: expect the child's message.
    listen(token) {
      listening.add(token);
    },
    // In the child: tell the parent which iframe it is.
    announce(token) {
      window.parent.postMessage({ orvantaFrame: token }, "*");
    },
    // In the parent: the child's offset once its message came ({left, top}), else null.
    async offset(token, waitMs = 1000) {
      for (let waited = 0; !probes.has(token) && waited < waitMs; waited += 20) await sleep(20);
      const box = probes.get(token) || null;
      probes.delete(token);
      listening.delete(token);
      return box;
    },
    // In the top frame: what a target reports of the tab.
    top() {
      return {
        page_title: document.title,
        window_outer_width: window.outerWidth,
        window_outer_height: window.outerHeight,
        window_inner_width: window.innerWidth,
        window_inner_height: window.innerHeight,
      };
    },
  };

  globalThis.__orvanta = {
    kit,
    run,
    frameProbe,
    registerAdapter(adapter) {
      if (!adapters.has(adapter.id)) adapters.set(adapter.id, adapter);
    },
  };
})();
