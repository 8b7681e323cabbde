// A bet slip inside an iframe: the real page kit runs in one context per frame of a small fake
// tab, and the service worker's side (lib/frames.js) runs the adapter's methods through them, as
// chrome.scripting would with frame ids.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

import { callInFrames, frameChain, matchingFrame } from "../lib/frames.js";

const KIT = readFileSync(new URL("../page/kit.js", import.meta.url), "utf8");

class FakeElement {
  constructor(rect, extra = {}) {
    this.rect = rect;
    Object.assign(this, { clientLeft: 0, clientTop: 0, style: {}, value: "" }, extra);
  }
  getBoundingClientRect() {
    return { left: this.rect.left, top: this.rect.top, width: this.rect.width,
             height: this.rect.height };
  }
  scrollIntoView() {}
}

// One frame: a window whose document holds `elements` (by id) and `iframes`.
function makeFrame({ title, url, inner = [800, 600], outer = [1024, 768] }) {
  const listeners = [];
  const frame = { elements: {}, iframes: [] };
  const document = {
    title,
    readyState: "complete",
    querySelector: (selector) => frame.elements[selector.replace(/^#/, "")] || null,
    querySelectorAll: (selector) => (selector === "iframe, frame" ? frame.iframes : []),
  };
  const context = {
    Element: FakeElement,
    document,
    location: { href: url },
    innerWidth: inner[0],
    innerHeight: inner[1],
    outerWidth: outer[0],
    outerHeight: outer[1],
    setTimeout,
    requestAnimationFrame: (callback) => setTimeout(callback, 0),
    getComputedStyle: (element) => element.style,
    parseFloat,
    addEventListener: (type, listener) => {
      if (type === "message") listeners.push(listener);
    },
    // Delivered later, as a browser does, with the sender's window as the source.
    receive(data, source) {
      setTimeout(() => {
        for (const listener of listeners) listener({ data, source });
      }, 0);
    },
  };
  context.window = context;
  context.globalThis = context;
  context.top = context;
  context.parent = context;
  vm.createContext(context);
  frame.context = context;
  return frame;
}

// `child` sits in `parent` in an iframe element at `rect` with `border` and `padding`.
function nest(parent, child, rect, { border = 0, padding = 0 } = {}) {
  const iframe = new FakeElement(rect, {
    clientLeft: border,
    clientTop: border,
    style: { paddingLeft: `${padding}px`, paddingTop: `${padding}px` },
    contentWindow: child.context,
  });
  parent.iframes.push(iframe);
  // What the child posts to its parent arrives there from the child's window.
  const sender = child.context;
  child.context.parent = { postMessage: (data) => parent.context.receive(data, sender) };
  child.context.top = parent.context.top;
  return iframe;
}

// The adapter of a site whose slip is in a frame at a "betslip" address (when `framed`).
const ADAPTER = (framed) => `
  globalThis.__orvanta.registerAdapter({
    id: "framed",
    ${framed ? 'slipFrame: { url: "/betslip" },' : ""}
    stakeField() { return document.querySelector("#stake"); },
    stakeValue() { const f = document.querySelector("#stake"); return f ? f.value : "outside"; },
    runnerOddsButton() { return document.querySelector("#price"); },
  });`;

// A tab of three frames: the race page (0) holds a cross-origin frame (3) that holds the slip's
// frame (7); the slip's stake field is at (40, 60) in its frame, 100 x 20.
function tab({ framed = true, slipUrl = "https://slip.example/betslip" } = {}) {
  const top = makeFrame({ title: "14:30 Kempton - Bookie", url: "https://bookie.example/race" });
  const middle = makeFrame({ title: "widget", url: "https://widgets.example/host", inner: [500, 400] });
  const slip = makeFrame({ title: "slip", url: slipUrl, inner: [300, 200] });
  nest(top, middle, { left: 100, top: 50, width: 500, height: 400 }, { border: 2, padding: 3 });
  nest(middle, slip, { left: 10, top: 20, width: 300, height: 200 });
  top.elements.price = new FakeElement({ left: 20, top: 30, width: 40, height: 10 });
  top.elements.stake = new FakeElement({ left: 0, top: 0, width: 10, height: 10 }, { value: "top" });
  slip.elements.stake = new FakeElement({ left: 40, top: 60, width: 100, height: 20 },
                                        { value: "5.00" });
  const byId = new Map([[0, top], [3, middle], [7, slip]]);
  for (const frame of byId.values()) {
    vm.runInContext(KIT, frame.context);
    vm.runInContext(ADAPTER(framed), frame.context);
  }
  const frames = [
    { frameId: 0, parentFrameId: -1, url: top.context.location.href },
    { frameId: 3, parentFrameId: 0, url: middle.context.location.href },
    { frameId: 7, parentFrameId: 3, url: slip.context.location.href },
  ];
  const ran = [];
  // chrome.scripting.executeScript with one frame id: the function runs with that frame's kit,
  // and its result comes back as a copy.
  const exec = async (frameId, func, args) => {
    ran.push(frameId);
    const frame = byId.get(frameId);
    const saved = globalThis.__orvanta;
    globalThis.__orvanta = frame.context.__orvanta;
    let pending;
    try {
      pending = func(...args);
    } finally {
      globalThis.__orvanta = saved;
    }
    const result = await pending;
    return result === undefined ? null : JSON.parse(JSON.stringify(result));
  };
  let tokens = 0;
  const call = (op, ...args) => callInFrames({
    exec,
    listFrames: async () => frames,
    adapterId: "framed",
    op,
    args,
    makeToken: () => `token-${++tokens}`,
    probeWaitMs: 50,
  });
  return { call, ran, frames, top, middle, slip };
}

test("a slip element in a nested cross-origin frame is placed where it is in the tab", async () => {
  const { call, ran } = tab();
  const answer = await call("stakeField");
  // (40 + 50, 60 + 10) in the slip's frame, + (10, 20) in the middle frame, + the middle frame's
  // iframe at (100, 50) with a 2 px border and 3 px padding.
  assert.equal(answer.value.x, 90 + 10 + 105);
  assert.equal(answer.value.y, 70 + 20 + 55);
  assert.equal(answer.value.visible, true);
  // The tab's title and window sizes, not the frame's: the program finds the window by them.
  assert.equal(answer.value.page_title, "14:30 Kempton - Bookie");
  assert.equal(answer.value.window_inner_width, 800);
  assert.equal(answer.value.window_inner_height, 600);
  assert.equal(answer.value.window_outer_height, 768);
  assert.ok(ran.includes(7) && ran.includes(3));
});

test("slip reads run in the slip's frame, other methods in the top frame", async () => {
  const { call, ran } = tab();
  assert.deepEqual(await call("stakeValue"), { value: "5.00" });
  assert.deepEqual(ran, [0, 7]);
  const price = await call("runnerOddsButton", "Swift Lad");
  assert.equal(price.value.x, 40);
  assert.equal(price.value.y, 35);
  assert.equal(price.value.page_title, "14:30 Kempton - Bookie");
});

test("an adapter without a slip frame keeps its slip in the top frame", async () => {
  const { call, ran } = tab({ framed: false });
  assert.deepEqual(await call("stakeValue"), { value: "top" });
  assert.equal((await call("stakeField")).value.x, 5);
  assert.deepEqual(ran, [0, 0]);
});

test("a slip frame the tab does not have yet answers as a slip not shown", async () => {
  const { call } = tab({ slipUrl: "https://slip.example/loading" });
  assert.deepEqual(await call("stakeField"), { value: null });
  assert.deepEqual(await call("stakeValue"), { value: null });
});

test("a frame whose iframe element cannot be found is not clicked at a guess", async () => {
  const { call, middle } = tab();
  middle.iframes.length = 0;  // the slip's iframe was replaced while the slip answered
  assert.deepEqual(await call("stakeField"), { value: null });
});

test("a message with another token, or from a window that is no child, places nothing", async () => {
  const { top, middle } = tab();
  const probe = top.context.__orvanta.frameProbe;
  probe.listen("t1");
  top.context.receive({ orvantaFrame: "t2" }, middle.context);
  top.context.receive({ orvantaFrame: "t1" }, { stranger: true });
  assert.equal(await probe.offset("t1", 60), null);
  probe.listen("t3");
  top.context.receive({ orvantaFrame: "t3" }, middle.context);
  assert.equal(JSON.stringify(await probe.offset("t3")), JSON.stringify({ left: 105, top: 55 }));
});

test("frame lookup: the first matching frame below the top, and the way up to it", () => {
  const frames = [
    { frameId: 0, parentFrameId: -1, url: "https://a.example/betslip" },
    { frameId: 4, parentFrameId: 0, url: "https://b.example/betslip?x=1" },
    { frameId: 9, parentFrameId: 4, url: "https://c.example/other" },
  ];
  assert.equal(matchingFrame(frames, "/betslip").frameId, 4);
  assert.equal(matchingFrame(frames, "(unclosed"), null);
  assert.deepEqual(frameChain(frames, 9).map((f) => f.frameId), [9, 4]);
  assert.equal(frameChain(frames.slice(1, 2).concat([frames[2]]).slice(1), 9), null);
});
