// The browser windows and bookmaker tabs the program's commands are about.
//
// An automation profile ("all", or one bookmaker in background operation) owns one window; the
// program asks for it with create_bookmaker_window and finds it by the unique title reported in
// bookmaker_window_created. Race pages open as tabs of the window of the profile that serves
// their bookmaker (its own, else "all"), and move_bookmaker_tabs puts them back there when the
// program switches background operation on or off.

import { log, send } from "./program.js";
import { current, save, raceKey } from "./state.js";
import { sleep } from "./page.js";

async function windowExists(windowId) {
  if (typeof windowId !== "number") return false;
  try {
    await chrome.windows.get(windowId);
    return true;
  } catch (error) {
    return false;
  }
}

export async function createBookmakerWindow(command) {
  const state = current();
  const refId = String(command.ref_id || "");
  const profile = String(command.bookmaker || "all");
  const title = `Orvanta ${profile} ${refId.slice(0, 8) || Date.now()}`;
  try {
    const created = await chrome.windows.create({
      url: chrome.runtime.getURL("window.html#" + encodeURIComponent(title)),
      focused: false,
      state: "normal",
    });
    // The title is the document's: wait until the first tab carries it.
    const tabId = created.tabs && created.tabs[0] ? created.tabs[0].id : null;
    for (let i = 0; i < 50 && tabId !== null; ++i) {
      const tab = await chrome.tabs.get(tabId);
      if (tab.title === title) break;
      await sleep(100);
    }
    state.profiles[profile] = created.id;
    state.created.push(created.id);
    await save();
    log("Created window", created.id, "for", profile);
    await send("bookmaker_window_created", { ref_id: refId, success: true, title });
  } catch (error) {
    log("Cannot create a window for", profile, String(error));
    await send("bookmaker_window_created", {
      ref_id: refId,
      success: false,
      error: "Extension failed to create Chrome for " + profile + ": " + String(error.message || error),
    });
  }
}

// The window for a bookmaker's pages: its profile's window, else the "all" window, else a window
// the extension made, else the browser's last focused one (made when there is none).
export async function windowFor(bookmaker) {
  const state = current();
  for (const name of [bookmaker, "all"]) {
    if (await windowExists(state.profiles[name])) return state.profiles[name];
  }
  for (const id of state.created) {
    if (await windowExists(id)) return id;
  }
  try {
    const last = await chrome.windows.getLastFocused({ windowTypes: ["normal"] });
    if (last && typeof last.id === "number") return last.id;
  } catch (error) {
    // No window at all.
  }
  const made = await chrome.windows.create({ focused: false });
  state.created.push(made.id);
  await save();
  return made.id;
}

export async function moveBookmakerTabs(command) {
  const state = current();
  const background = Boolean(command.background_operation);
  for (const entry of Object.values(state.raceTabs)) {
    const target = state.profiles[background ? entry.bookmaker : "all"];
    if (!(await windowExists(target))) continue;
    try {
      const tab = await chrome.tabs.get(entry.tabId);
      if (tab.windowId !== target) await chrome.tabs.move(entry.tabId, { windowId: target, index: -1 });
    } catch (error) {
      log("Cannot move tab", entry.tabId, String(error));
    }
  }
}

export async function closeBookmakerWindows() {
  const state = current();
  const all = await chrome.windows.getAll();
  for (const id of state.created) {
    if (!all.some((w) => w.id === id)) continue;
    // Closing the browser's last window would end the browser, and this extension with it.
    if (all.length <= 1) break;
    try {
      await chrome.windows.remove(id);
      all.splice(all.findIndex((w) => w.id === id), 1);
    } catch (error) {
      log("Cannot close window", id, String(error));
    }
  }
  state.profiles = {};
  state.created = [];
  state.raceTabs = {};
  await save();
}

export async function closeRaceTabs(filter) {
  const state = current();
  for (const [key, entry] of Object.entries(state.raceTabs)) {
    if (!filter(entry)) continue;
    delete state.raceTabs[key];
    try {
      await chrome.tabs.remove(entry.tabId);
    } catch (error) {
      // Already closed.
    }
  }
  await save();
}

export async function raceOff(command) {
  await closeRaceTabs((entry) => entry.race_name === command.race_name);
}

// The open tab of a race page, or null (forgetting a tab that has been closed).
export async function raceTab(bookmaker, raceName) {
  const state = current();
  const key = raceKey(bookmaker, raceName);
  const entry = state.raceTabs[key];
  if (!entry) return null;
  try {
    await chrome.tabs.get(entry.tabId);
    return entry;
  } catch (error) {
    delete state.raceTabs[key];
    await save();
    return null;
  }
}

// The tab of any of the bookmaker's race pages, or null.
export async function anyBookmakerTab(bookmaker) {
  for (const entry of Object.values(current().raceTabs)) {
    if (entry.bookmaker !== bookmaker) continue;
    const found = await raceTab(entry.bookmaker, entry.race_name);
    if (found) return found;
  }
  return null;
}

export async function activate(tabId) {
  const tab = await chrome.tabs.update(tabId, { active: true });
  return tab;
}
