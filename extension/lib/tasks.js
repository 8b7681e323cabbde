// Automation tasks: what the extension does for an automation_task_start command.
//
// A task is acknowledged at once (automation_response), kept alive every 3 seconds while it
// works (automation_keep_alive) and ends with one automation_end report carrying `status` (1 or
// 0) and the method's `after_complete` record; its log lines go to the program with
// background_logs. automation_task_timeout stops a task where it stands, without an end report
// (the program has already ended it) - except once a bet's submit click is made: from then on the
// task runs to its receipt and reports it whatever the program said, and the receipt owed is kept
// in the extension's storage (lib/receipts.js) so that a restarted service worker reports it too.
//
// Methods: link_race (open the race page, check that it is the race, report whether the
// bookmaker is logged in), login, start_bet (the bet slip: odds, each way, stake, submit, receipt)
// and switch_tab (bring the next race tab of a profile's window to the front; no reports). Every
// click goes through the program as a `click` message (see clicks below), so that the page gets
// real input; the extension itself only reads pages and moves between them.

import { postForm, send } from "./program.js";
import { TaskLog } from "./logs.js";
import { Recorder, diagnosticsConsented } from "./recording.js";
import { current, save, raceKey } from "./state.js";
import {
  PageError, adapterExists, adapterIdFor, call, sleep, waitForLoad, waitUntil,
} from "./page.js";
import { activate, anyBookmakerTab, raceTab, windowFor } from "./windows.js";
import { sameRace, sameRunner } from "./races.js";
import { Receipts, betEnd } from "./receipts.js";

const KEEP_ALIVE_MS = 3000;
const SLIP_WAIT_MS = 4000;
const STAKE_WAIT_MS = 4000;
const RECEIPT_WAIT_MS = 10000;
const LOGIN_WAIT_MS = 15000;

const running = new Map();  // task_id -> Task

const receipts = new Receipts({
  storage: chrome.storage.local,
  send,
  readOutcome: (record) => readBetOutcome(record.tabId, record.adapter),
});

// Reports the receipts owed by tasks that no longer run here (a restarted worker, a report the
// program did not take). Returns how many went out.
export function settleReceipts() {
  return receipts.settleAll(new Set(running.keys()));
}

class TaskStopped extends Error {}

class Task {
  constructor(description) {
    this.task_id = description.task_id;
    this.source = description.source || {};
    this.action = description.action || {};
    this.stopped = false;
    // The bet's submit click is made: the task reports its receipt even when stopped.
    this.committed = false;
    this.betInfo = {};
    this.log = new TaskLog("tasks.js");
    this.recorder = Recorder.forTask(this.source, this.task_id);
  }

  step(text, details) {
    this.log.info(text);
    if (this.recorder) this.recorder.frame("step", text, details);
  }

  check() {
    if (this.stopped && !this.committed) throw new TaskStopped();
  }
}

// Starts the task described by an automation_task_start command; returns at once.
export function startTask(description) {
  const source = (description && description.source) || {};
  if (source.method === "switch_tab") {
    switchTab(source).catch(() => {});
    return;
  }
  const task = new Task(description || {});
  if (!task.task_id) return;
  running.set(task.task_id, task);
  runTask(task).finally(() => running.delete(task.task_id));
}

export function stopTask(command) {
  const task = running.get(command.task_id);
  if (!task) return;
  task.stopped = true;
  task.log.warn("Stopped by the program:", String(command.reason || ""));
}

async function runTask(task) {
  const report = { task_id: task.task_id, source: task.source };
  task.log.info("Task", task.source.method, "for", task.source.bookmaker, task.source.race_name);
  try {
    await send("automation_response", report);
  } catch (error) {
    task.log.warn("automation_response failed:", String(error));
  }
  const keepAlive = setInterval(() => {
    send("automation_keep_alive", report).catch(() => {});
  }, KEEP_ALIVE_MS);
  let end = null;
  try {
    const handler = HANDLERS[task.source.method] || unknownMethod;
    end = await handler(task);
  } catch (error) {
    if (task.committed) {
      // The submit click may have been made: what the page shows is reported later from the
      // receipt owed (settleReceipts), never a guess.
      task.log.warn("Task failed after the submit click:", String(error && error.message || error));
    } else if (!(error instanceof TaskStopped)) {
      const code = error instanceof PageError ? "error_page_" + error.code : "error_extension";
      task.log.warn("Task failed:", String(error && error.message || error));
      end = failure(task, code, String(error && error.message || error));
    }
  } finally {
    clearInterval(keepAlive);
  }
  if (end && (!task.stopped || task.committed)) {
    task.log.info("Task ended:", end.after_complete && end.after_complete.body || end.error ||
                  "success");
    if (task.committed) {
      // Kept until the program has it; a later settleReceipts() tries again.
      if (!(await receipts.report({ task_id: task.task_id, source: task.source }, end))) {
        task.log.warn("automation_end failed: the receipt stays owed");
      }
    } else {
      try {
        await send("automation_end", { ...report, ...end });
      } catch (error) {
        task.log.warn("automation_end failed:", String(error));
      }
    }
  }
  const lines = task.log.lines.slice();
  await task.log.flush();
  if (task.recorder) await task.recorder.finish(end && end.status === 1 ? 1 : 0, lines);
  if (end && end.status === 0 && !task.stopped) await savePage(task);
}

// A saved copy of the page a task failed on, for the program's diagnostics (page_diagnostic),
// while the user has agreed to advanced diagnostics.
async function savePage(task) {
  if (typeof task.tabId !== "number" || !diagnosticsConsented()) return;
  try {
    const page = await chrome.pageCapture.saveAsMHTML({ tabId: task.tabId });
    if (!page) return;
    const { race_name, bookmaker, method } = task.source;
    await postForm("page_diagnostic", { task_source: { race_name, bookmaker, method } },
                   { file: { blob: page, filename: "page.mht" } });
  } catch (error) {
    task.log.warn("Page not saved:", String(error));
  }
}

// The task-history code of a failure, where the program's list of terminal codes has one that
// fits: its category (element not found, page unavailable, authentication) is what the task
// history keeps. The code itself stays the report's `error` and `after_complete` verdict, which
// the bet tracker and the GUI read. Refusals the list has no code for (odds changed, a stake
// restriction, ...) carry none and count as "unknown".
const TERMINAL_NAMES = {
  error_runner_not_found: "error_no_runner",
  error_submit_not_found: "error_no_submit",
  error_each_way_not_offered: "error_no_ew_toggle",
  error_each_way_not_set: "error_no_ew_label",
  error_stake_field_not_found: "error_no_stake_input",
  error_stake_not_entered: "error_no_stake_input",
  error_no_bet_receipt_text: "error_no_bet_submit_receipt",
  error_race_not_found: "error_race_not_found",
  error_race_page_not_open: "error_race_not_found",
  error_page_not_loaded: "error_race_not_found",
  error_page_tab_unavailable: "error_race_not_found",
  error_no_bookmaker_page: "error_race_not_found",
  error_login_page_not_found: "error_no_login_menu",
  error_login_details_missing: "error_no_login_start",
  error_not_logged_in: "error_no_login_start",
  error_login_failed: "error_no_login_submit",
};

// The end report of a task that failed with `code`, in the shape its method's report needs.
function failure(task, code, detail, errorData) {
  const end = { status: 0, error: code };
  if (TERMINAL_NAMES[code]) end.error_name = TERMINAL_NAMES[code];
  if (detail) end.reason = detail;
  if (task.source.method === "start_bet") {
    end.after_complete = { body: code, bet_info: task.action };
    if (errorData) end.after_complete.error_data = errorData;
  } else if (task.source.method === "link_race") {
    end.after_complete = { login_status: null };
  } else {
    end.after_complete = { error: code };
  }
  return end;
}

async function unknownMethod(task) {
  return failure(task, "error_unknown_task", "No such task: " + task.source.method);
}

// Navigates a tab and waits for the new page.
async function navigate(task, tabId, url) {
  await chrome.tabs.update(tabId, { url, active: true });
  await sleep(300);
  task.check();
  return waitForLoad(tabId);
}

// Asks the program to click the element an adapter method points at. Resolves to
// {ok, msg}: ok when the program reports the click delivered ("clicked..."); msg is its reply
// ("cancel_bet", "click failed", ...) or "not_found" when the page has no such element.
async function clickOn(task, tabId, adapter, op, args, clickType) {
  task.check();
  const target = await call(tabId, adapter, op, ...args);
  if (!target || !target.found) return { ok: false, msg: "not_found" };
  let zoom = 1;
  try {
    zoom = await chrome.tabs.getZoom(tabId);
  } catch (error) {
    zoom = 1;
  }
  task.log.info("Click", clickType, "at", target.x, target.y);
  if (task.recorder) {
    task.recorder.frame("click", clickType, {
      title: target.page_title,
      x: target.x,
      y: target.y,
      width: target.width,
      height: target.height,
      viewport: [target.window_inner_width, target.window_inner_height],
    });
  }
  const reply = await send("click", {
    source: task.source,
    task_id: task.task_id,
    bet_info: task.betInfo,
    page_title: target.page_title,
    x: target.x,
    y: target.y,
    zoom,
    window_outer_width: target.window_outer_width,
    window_outer_height: target.window_outer_height,
    window_inner_width: target.window_inner_width,
    window_inner_height: target.window_inner_height,
    click_type: clickType,
    intended_x: target.x,
    intended_y: target.y,
  });
  task.check();
  const msg = reply && typeof reply.msg === "string" ? reply.msg : "";
  task.log.info("Click", clickType, "answered", msg);
  return { ok: msg.startsWith("clicked"), msg };
}

// --- link_race ---------------------------------------------------------------------------------

async function linkRace(task) {
  const { bookmaker, race_name: race } = task.source;
  const action = task.action;
  const state = current();
  const adapter = adapterIdFor(bookmaker, action.additional_data);
  if (!(await adapterExists(adapter))) {
    return failure(task, "error_no_adapter", "No adapter " + adapter + " for " + bookmaker);
  }
  state.adapters[bookmaker] = adapter;

  const existing = await raceTab(bookmaker, race);
  let tabId;
  if (existing) {
    tabId = existing.tabId;
    if (!(await navigate(task, tabId, action.link))) {
      return failure(task, "error_page_not_loaded");
    }
  } else {
    const windowId = await windowFor(bookmaker);
    const tab = await chrome.tabs.create({ windowId, url: action.link, active: true });
    tabId = tab.id;
    await sleep(300);
    if (!(await waitForLoad(tabId))) return failure(task, "error_page_not_loaded");
  }
  task.tabId = tabId;
  task.check();
  task.step("Page loaded", { url: action.link });

  if (!action.direct) {
    const links = await call(tabId, adapter, "raceLinks");
    if (Array.isArray(links) && links.length > 0) {
      send("bookmaker_links", { bookmaker, links }).catch(() => {});
    }
    const href = await call(tabId, adapter, "findRaceLink", race);
    if (!href) return failure(task, "error_race_not_found", "No link to " + race);
    if (!(await navigate(task, tabId, href))) return failure(task, "error_page_not_loaded");
  }

  const shown = await call(tabId, adapter, "raceOnPage");
  if (!sameRace(race, shown)) {
    return failure(task, "error_race_not_found", "The page shows " + JSON.stringify(shown));
  }
  const loggedIn = await call(tabId, adapter, "isLoggedIn");
  const runners = action.data && action.data.runners ? action.data.runners : {};
  state.raceTabs[raceKey(bookmaker, race)] = {
    tabId,
    bookmaker,
    race_name: race,
    adapter,
    markets: Object.keys(runners),
  };
  await save();
  task.step("Race page open: " + race + ", logged in: " + (loggedIn === true));
  return { status: 1, after_complete: { login_status: loggedIn === true } };
}

// --- login -------------------------------------------------------------------------------------

async function login(task) {
  const { bookmaker, race_name: race } = task.source;
  const state = current();
  const entry = (await raceTab(bookmaker, race)) || (await anyBookmakerTab(bookmaker));
  if (!entry) return failure(task, "error_no_bookmaker_page", "No page of " + bookmaker + " open");
  const adapter = entry.adapter || state.adapters[bookmaker] || adapterIdFor(bookmaker);
  task.tabId = entry.tabId;
  await activate(entry.tabId);
  if ((await call(entry.tabId, adapter, "isLoggedIn")) === true) {
    return { status: 1, after_complete: {} };
  }
  const url = await call(entry.tabId, adapter, "loginUrl");
  if (!url) return failure(task, "error_login_page_not_found");
  if (!(await navigate(task, entry.tabId, url))) return failure(task, "error_page_not_loaded");
  if (!(await call(entry.tabId, adapter, "loginFilled"))) {
    return failure(task, "error_login_details_missing", "The browser did not fill in the login");
  }
  const clicked = await clickOn(task, entry.tabId, adapter, "loginSubmit", [], "login_submit");
  if (!clicked.ok) return failure(task, "error_click_failed", clicked.msg);
  const loggedIn = await waitUntil(
      async () => (await call(entry.tabId, adapter, "isLoggedIn")) === true, LOGIN_WAIT_MS, 500);
  task.check();
  if (!loggedIn) return failure(task, "error_login_failed");
  task.step("Logged in to " + bookmaker);
  return { status: 1, after_complete: {} };
}

// --- start_bet ---------------------------------------------------------------------------------

// The stake as the program types it: two decimals below 3, whole pounds from 3.
function typedStake(stake) {
  return stake < 3 ? Math.round(stake * 100) / 100 : Math.trunc(stake);
}

// The bookmaker's verdict once the page shows one, or null after RECEIPT_WAIT_MS.
function readBetOutcome(tabId, adapter) {
  return waitUntil(async () => {
    const o = await call(tabId, adapter, "betOutcome");
    return o && o.state !== "pending" ? o : null;
  }, RECEIPT_WAIT_MS);
}

async function startBet(task) {
  const bet = task.action;
  task.betInfo = bet;
  const { bookmaker, race_name: race } = task.source;
  const entry = await raceTab(bookmaker, race);
  if (!entry) return failure(task, "error_race_page_not_open", race + " is not open");
  const { tabId, adapter } = entry;
  task.tabId = tabId;
  await activate(tabId);
  const shown = await call(tabId, adapter, "raceOnPage");
  if (!sameRace(race, shown)) return failure(task, "error_race_page_not_open", String(shown));
  if ((await call(tabId, adapter, "isLoggedIn")) !== true) {
    // The page may have been loaded before a login made in another of the bookmaker's tabs: a
    // fresh copy of it shows the session if there is one.
    const tab = await chrome.tabs.get(tabId);
    if (!(await navigate(task, tabId, tab.url))) return failure(task, "error_page_not_loaded");
    if ((await call(tabId, adapter, "isLoggedIn")) !== true) {
      // The program runs a login for the bookmaker when asked to.
      send("page_action", { page_action: "login", msg: "start", race_name: race, bookmaker })
          .catch(() => {});
      return failure(task, "error_not_logged_in");
    }
  }

  // The price: the runner's odds go on the slip.
  let clicked = await clickOn(task, tabId, adapter, "runnerOddsButton", [bet.runner_name],
                              "runner_odds");
  if (clicked.msg === "not_found") return failure(task, "error_runner_not_found", bet.runner_name);
  if (!clicked.ok) return clickFailure(task, clicked, "runner_odds");
  const selection = await waitUntil(async () => {
    const s = await call(tabId, adapter, "slipSelection");
    return s && sameRunner(s.runner, bet.runner_name) ? s : null;
  }, SLIP_WAIT_MS);
  if (!selection) return failure(task, "error_bet_slip_not_opened");
  task.step("Bet slip shows " + selection.runner + " at " + selection.odds);
  if (typeof selection.odds !== "number" || selection.odds + 1e-9 < Number(bet.odds)) {
    return failure(task, "error_odds_changed",
                   "The slip offers " + selection.odds + ", the bet wants " + bet.odds);
  }

  if (bet.bet_type === "EACH_WAY" && !(await call(tabId, adapter, "eachWayOn"))) {
    clicked = await clickOn(task, tabId, adapter, "eachWayToggle", [], "each_way");
    if (clicked.msg === "not_found") return failure(task, "error_each_way_not_offered");
    if (!clicked.ok) return clickFailure(task, clicked, "each_way");
    if (!(await waitUntil(() => call(tabId, adapter, "eachWayOn"), SLIP_WAIT_MS))) {
      return failure(task, "error_each_way_not_set");
    }
  }

  // The stake: the program clicks the field and types the stake into it.
  clicked = await clickOn(task, tabId, adapter, "stakeField", [], "stake");
  if (clicked.msg === "not_found") return failure(task, "error_stake_field_not_found");
  if (!clicked.ok) return clickFailure(task, clicked, "stake");
  const wanted = typedStake(Number(bet.stake));
  const typed = await waitUntil(async () => {
    const value = Number(String(await call(tabId, adapter, "stakeValue")).trim());
    return Number.isFinite(value) && Math.abs(value - wanted) < 0.005;
  }, STAKE_WAIT_MS);
  // The stake is a form value: it stays out of the task's log and recording.
  if (!typed) return failure(task, "error_stake_not_entered");
  task.step("Stake entered");

  // From the submit click on, the bet may stand at the bookmaker: its receipt is owed to the
  // program before the click is asked for, and the task no longer stops half-way.
  task.check();
  await receipts.owe({ task_id: task.task_id, source: task.source, bet, tabId, adapter });
  task.committed = true;
  clicked = await clickOn(task, tabId, adapter, "submitButton", [], "submit");
  if (clicked.msg === "not_found") return failure(task, "error_submit_not_found");
  if (!clicked.ok) return clickFailure(task, clicked, "submit");
  const outcome = await readBetOutcome(tabId, adapter);
  if (outcome && outcome.state === "placed") {
    task.step("Bet placed: " + outcome.reference + " " + (outcome.text || ""));
  } else if (outcome) {
    task.log.warn("Bet refused:", outcome.code, outcome.message);
  }
  return betEnd(bet, outcome);
}

function clickFailure(task, clicked, clickType) {
  if (clicked.msg === "cancel_bet") {
    return failure(task, "error_bet_cancelled", "The program cancelled the bet at " + clickType);
  }
  return failure(task, "error_click_failed", clickType + ": " + clicked.msg, {
    click_type: clickType,
    reply: clicked.msg,
  });
}

// --- switch_tab --------------------------------------------------------------------------------

// Brings the next race tab of the profile's window to the front.
async function switchTab(source) {
  const state = current();
  const windowId = state.profiles[source.bookmaker || "all"];
  if (typeof windowId !== "number") return;
  const ids = new Set(Object.values(state.raceTabs).map((entry) => entry.tabId));
  const tabs = (await chrome.tabs.query({ windowId })).filter((tab) => ids.has(tab.id));
  if (tabs.length < 2) return;
  // Never while a task works in this window.
  for (const task of running.values()) {
    const entry = state.raceTabs[raceKey(task.source.bookmaker, task.source.race_name)];
    if (entry && tabs.some((tab) => tab.id === entry.tabId)) return;
  }
  const active = tabs.findIndex((tab) => tab.active);
  await chrome.tabs.update(tabs[(active + 1) % tabs.length].id, { active: true });
}

const HANDLERS = {
  link_race: linkRace,
  login,
  start_bet: startBet,
};
