// Running an adapter's methods in a bookmaker tab (see page/kit.js), and waiting for tabs.
//
// call() injects the kit and the adapter into the tab (harmless when they are there already) and
// runs one adapter method, in the frame that holds the bet slip for the slip methods of an adapter
// that names one (lib/frames.js); a method that points at an element answers with its place in
// the tab. A PageError says why a call could not be made (no such adapter, a tab that has gone or
// is still loading, an error thrown by the page).

import { callInFrames } from "./frames.js";
import { log } from "./program.js";

export class PageError extends Error {
  constructor(code, message) {
    super(message || code);
    this.code = code;
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const knownAdapters = new Map();

// True when adapters/<id>.js is part of the extension.
export async function adapterExists(id) {
  if (!/^[a-z0-9-]+$/.test(id)) return false;
  if (!knownAdapters.has(id)) {
    let exists = false;
    try {
      exists = (await fetch(chrome.runtime.getURL(`adapters/${id}.js`))).ok;
    } catch (error) {
      exists = false;
    }
    knownAdapters.set(id, exists);
  }
  return knownAdapters.get(id);
}

// The adapter for a bookmaker: the one the link's extra data names, else the one named after
// the bookmaker ("Sandbox Bet" -> "sandbox-bet").
export function adapterIdFor(bookmaker, additionalData) {
  if (additionalData && typeof additionalData.adapter === "string") return additionalData.adapter;
  return String(bookmaker).toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-|-$/g, "");
}

export async function call(tabId, adapterId, op, ...args) {
  const files = ["page/kit.js", `adapters/${adapterId}.js`];
  const injected = new Set();
  const exec = async (frameId, func, values) => {
    const target = { tabId, frameIds: [frameId] };
    if (!injected.has(frameId)) {
      await chrome.scripting.executeScript({ target, files });
      injected.add(frameId);
    }
    const results = await chrome.scripting.executeScript({ target, func, args: values });
    return results && results[0] ? results[0].result : null;
  };
  let answer;
  try {
    answer = await callInFrames({
      exec,
      listFrames: () => chrome.webNavigation.getAllFrames({ tabId }),
      adapterId,
      op,
      args,
      makeToken: () => crypto.randomUUID(),
    });
  } catch (error) {
    throw new PageError("tab_unavailable", String(error && error.message || error));
  }
  if (!answer) throw new PageError("no_answer", op + " gave no answer");
  if (answer.error) throw new PageError(answer.error, answer.message || answer.error);
  return answer.value;
}

// Waits until the tab has finished loading; false when it has not within `timeoutMs` or has gone.
export async function waitForLoad(tabId, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    let tab;
    try {
      tab = await chrome.tabs.get(tabId);
    } catch (error) {
      return false;
    }
    if (tab.status === "complete" && tab.url && !tab.url.startsWith("about:")) return true;
    await sleep(200);
  }
  log("Tab", tabId, "did not finish loading");
  return false;
}

// Polls `probe` until it returns a truthy value or `timeoutMs` passes; returns the last value.
export async function waitUntil(probe, timeoutMs, stepMs = 250) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    let value = null;
    try {
      value = await probe();
    } catch (error) {
      value = null;
    }
    if (value || Date.now() >= deadline) return value;
    await sleep(stepMs);
  }
}

export { sleep };
