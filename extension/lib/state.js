// What the extension remembers about its windows and tabs, kept in chrome.storage.session so
// that a restarted service worker finds the windows and race tabs it opened.
//
//  profiles:  automation profile name ("all" or a bookmaker) -> window id
//  created:   ids of the windows the extension created
//  raceTabs:  "<bookmaker>|<race name>" -> {tabId, bookmaker, race_name, adapter, markets}
//  adapters:  bookmaker -> adapter id
// The worker is single-threaded: callers change the object and then save().

const state = { profiles: {}, created: [], raceTabs: {}, adapters: {} };
let loaded = null;

export function load() {
  if (!loaded) {
    loaded = chrome.storage.session.get("orvanta_state").then((stored) => {
      Object.assign(state, stored.orvanta_state || {});
      return state;
    });
  }
  return loaded;
}

export function current() {
  return state;
}

export async function save() {
  await chrome.storage.session.set({ orvanta_state: state });
}

export function raceKey(bookmaker, raceName) {
  return bookmaker + "|" + raceName;
}
