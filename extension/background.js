// Orvanta extension service worker: the extension's link to the Orvanta program.
//
// The worker polls the program with `check` without end (lib/program.js holds the channels).
// Each reply hands it at most one command, which is logged to the program's extension log
// ("Received command: <method>") and carried out:
//   create_bookmaker_window, move_bookmaker_tabs, close_bookmaker_windows, race_off
//                              the windows and race tabs (lib/windows.js);
//   automation_task_start      a task, run alongside the polling (lib/tasks.js);
//   automation_task_timeout    stops that task (a bet past its submit click still reports its
//                              receipt).
// Meanwhile the open race pages are read for prices (lib/odds.js). What a bookmaker's pages look
// like is known only to its adapter (adapters/<id>.js, run inside the page with page/kit.js).
//
// A worker the browser stopped (or that crashed) comes back only with an event: an alarm every
// 30 s (the shortest period the browser allows) is that event, so the polling, the price reading
// and the receipts owed (lib/receipts.js) never stay stopped until the browser restarts.

import {
  connect, currentToken, ensureToken, forgetToken, hasToken, log, post, send,
} from "./lib/program.js";
import { report } from "./lib/logs.js";
import { load } from "./lib/state.js";
import { settleReceipts, startTask, stopTask } from "./lib/tasks.js";
import { startReadingOdds } from "./lib/odds.js";
import { notePermission } from "./lib/recording.js";
import {
  closeBookmakerWindows, createBookmakerWindow, moveBookmakerTabs, raceOff,
} from "./lib/windows.js";

// Pause between two polls; `check` itself waits up to 0.1 s for a command.
const POLL_PAUSE_MS = 200;
// After a failure (program not running, refused token) the next try waits this long, doubling
// up to the maximum.
const RETRY_FIRST_MS = 500;
const RETRY_MAX_MS = 5000;
// A refused instance asks again this seldom (a restarted program may answer it).
const INSTANCE_REFUSED_MS = 60000;

// How often owed bet receipts (lib/receipts.js) are offered to the program again.
const RECEIPTS_EVERY_MS = 2000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Commands that close pages report first the receipts still owed: the pages show them.
const afterReceipts = (close) => async (command) => {
  await settleReceipts().catch((error) => log("Owed receipts failed:", String(error)));
  return close(command);
};

const COMMANDS = {
  create_bookmaker_window: createBookmakerWindow,
  move_bookmaker_tabs: moveBookmakerTabs,
  close_bookmaker_windows: afterReceipts(closeBookmakerWindows),
  race_off: afterReceipts(raceOff),
  automation_task_start: async (command) => startTask(command.task),
  automation_task_timeout: async (command) => stopTask(command),
};

// The oldest program this extension works with. A check reply carries the program's version;
// an older program is told once per worker life (outdated_app), and it logs the fact.
const MIN_APP_VERSION = "1.3.0";
let toldOutdated = false;

// The numbers of a version text: "1.3.0r5" -> [1, 3, 0].
function versionNumbers(text) {
  const match = /^\d+(\.\d+)*/.exec(String(text));
  return match ? match[0].split(".").map(Number) : [];
}

function versionBelow(version, minimum) {
  const a = versionNumbers(version);
  const b = versionNumbers(minimum);
  for (let i = 0; i < Math.max(a.length, b.length); ++i) {
    if ((a[i] || 0) !== (b[i] || 0)) return (a[i] || 0) < (b[i] || 0);
  }
  return false;
}

function noteAppVersion(body) {
  if (toldOutdated || !body || typeof body.version !== "string") return;
  if (!versionBelow(body.version, MIN_APP_VERSION)) return;
  toldOutdated = true;
  log("The Orvanta program", body.version, "is older than this extension needs:", MIN_APP_VERSION);
  send("outdated_app", { app_version: body.version }).catch(() => {});
}

async function handleCommand(command) {
  log("Received command:", JSON.stringify(command));
  await report("info", "Received command: " + command.method, command);
  const handler = COMMANDS[command.method];
  if (!handler) return;
  try {
    await handler(command);
  } catch (error) {
    log("Command", command.method, "failed:", String(error));
    await report("warn", "Command failed: " + command.method, { error: String(error) });
  }
}

async function pollForever() {
  let retry = RETRY_FIRST_MS;
  let refusedToken = null;  // the token the last check was refused with
  let receiptsAt = 0;
  const failed = async (what, error) => {
    log(what, String(error));
    await sleep(retry);
    retry = Math.min(retry * 2, RETRY_MAX_MS);
  };
  for (;;) {
    if (!hasToken()) {
      try {
        await ensureToken();
      } catch (error) {
        await failed("Cannot get the message token:", error);
        continue;
      }
    }
    let response;
    try {
      response = await post("check");
    } catch (error) {
      await failed("check failed:", error);
      continue;
    }
    if (response.status === 403) {
      const used = currentToken();
      if (used && used === refusedToken) {
        // Refused again with the token the program has just handed out: the token is not the
        // reason. The program answers only the first extension instance it has seen since it
        // started, and that is another one (another profile, or a second copy of the extension).
        log("This extension instance is refused: the Orvanta program is answering another " +
            "instance of the extension, until the program restarts. Trying again in",
            INSTANCE_REFUSED_MS / 1000, "s.");
        await sleep(INSTANCE_REFUSED_MS);
      }
      refusedToken = used;
      // A stale token (the program restarted) or none: fetch the current one.
      forgetToken();
      await failed("check refused:", response.status);
      continue;
    }
    refusedToken = null;
    if (!response.ok) {
      await failed("check answered:", response.status);
      continue;
    }
    retry = RETRY_FIRST_MS;
    if (Date.now() - receiptsAt >= RECEIPTS_EVERY_MS) {
      // The program answers: any receipt still owed (from a restarted worker, or a report it
      // missed while down) goes to it now, beside the polling.
      receiptsAt = Date.now();
      settleReceipts().catch((error) => log("Owed receipts failed:", String(error)));
    }
    let body;
    try {
      body = await response.json();
    } catch (error) {
      await failed("check reply is not JSON:", error);
      continue;
    }
    notePermission(body);
    noteAppVersion(body);
    const message = body && body.message;
    if (message && typeof message.method === "string") {
      await handleCommand(message);
      continue;  // more commands may be waiting
    }
    await sleep(POLL_PAUSE_MS);
  }
}

let started = false;

async function start() {
  if (started) return;
  started = true;
  await load();
  await connect();
  startReadingOdds();
  pollForever();
}

const WAKE_ALARM = "orvanta-wake";

chrome.runtime.onInstalled.addListener(() => start());
chrome.runtime.onStartup.addListener(() => start());
chrome.alarms.onAlarm.addListener(() => start());
// Made once: a worker started again keeps the alarm's rhythm.
chrome.alarms.get(WAKE_ALARM).then((alarm) => {
  if (!alarm) chrome.alarms.create(WAKE_ALARM, { periodInMinutes: 0.5 });
});
start();
