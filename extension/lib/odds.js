// Reading the open race pages: every 2 seconds each race tab's prices go to the program as
// bookmaker_odds; every 10 seconds the tabs' login states go as login_status; every 30 seconds
// check_races asks which races have started. A race the program answers "race_off" for, or
// reports as started, has its tab closed.

import { log, send } from "./program.js";
import { current, save } from "./state.js";
import { call } from "./page.js";
import { closeRaceTabs, raceTab } from "./windows.js";

const ODDS_INTERVAL_MS = 2000;
const LOGIN_EVERY = 5;   // passes
const RACES_EVERY = 15;  // passes

let passes = 0;
let busy = false;

async function readRace(entry, statuses) {
  if (!(await raceTab(entry.bookmaker, entry.race_name))) return;
  let odds;
  try {
    odds = await call(entry.tabId, entry.adapter, "readOdds");
    if (passes % LOGIN_EVERY === 0) {
      const loggedIn = await call(entry.tabId, entry.adapter, "isLoggedIn");
      if (loggedIn !== null) {
        statuses.push({ race_name: entry.race_name, bookmaker: entry.bookmaker,
                        status: loggedIn ? 1 : 0 });
      }
    }
  } catch (error) {
    return;  // loading, or not a race page just now
  }
  if (!odds || typeof odds !== "object") return;
  const markets = {};
  for (const [market, runners] of Object.entries(odds)) {
    const wanted = !entry.markets || entry.markets.length === 0 || entry.markets.includes(market);
    if (wanted && Array.isArray(runners) && runners.length > 0) markets[market] = runners;
  }
  if (Object.keys(markets).length === 0) return;
  const reply = await send("bookmaker_odds",
                           { bookmaker: entry.bookmaker, race_name: entry.race_name, odds: markets });
  if (reply && reply.msg === "race_off") {
    log("Race off for", entry.bookmaker, entry.race_name);
    await closeRaceTabs((e) => e.tabId === entry.tabId);
  }
}

async function pass() {
  ++passes;
  const entries = Object.values(current().raceTabs);
  if (entries.length === 0) return;
  const statuses = [];
  for (const entry of entries) {
    try {
      await readRace(entry, statuses);
    } catch (error) {
      log("Reading", entry.race_name, "failed:", String(error));
    }
  }
  if (statuses.length > 0) await send("login_status", { statuses }).catch(() => {});
  if (passes % RACES_EVERY === 0) {
    const races = [...new Set(Object.values(current().raceTabs).map((e) => e.race_name))];
    const reply = await send("check_races", { races }).catch(() => null);
    const started = reply && Array.isArray(reply.started_races) ? reply.started_races : [];
    if (started.length > 0) await closeRaceTabs((e) => started.includes(e.race_name));
  }
  await save();
}

export function startReadingOdds() {
  setInterval(async () => {
    if (busy) return;
    busy = true;
    try {
      await pass();
    } catch (error) {
      log("Odds pass failed:", String(error));
    } finally {
      busy = false;
    }
  }, ODDS_INTERVAL_MS);
}
