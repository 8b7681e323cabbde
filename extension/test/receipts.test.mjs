// The receipts a bet's task owes the program: kept in storage until the program took the report,
// reported from what the page shows when no task of this worker will report them.
import { test } from "node:test";
import assert from "node:assert/strict";

import { Receipts, betEnd } from "../lib/receipts.js";

// A chrome.storage area in memory, shared by the "workers" made on it (as a restarted service
// worker finds what the one before it stored).
class MemoryStorage {
  constructor() { this.items = {}; }
  async get(key) { return key in this.items ? { [key]: structuredClone(this.items[key]) } : {}; }
  async set(values) { Object.assign(this.items, structuredClone(values)); }
}

const BET = { race_name: "14:30 Kempton", runner_name: "Swift Lad", bet_identifier: "b1" };
const SOURCE = { race_name: "14:30 Kempton", bookmaker: "Betfred", method: "start_bet" };

function worker(storage, { programUp = () => true, outcome = { state: "placed" } } = {}) {
  const sent = [];
  const receipts = new Receipts({
    storage,
    send: async (method, fields) => {
      if (!programUp()) throw new Error(method + " failed: connection refused");
      sent.push({ method, ...fields });
      return null;
    },
    readOutcome: async () => outcome,
  });
  return { receipts, sent };
}

test("a receipt owed before a restart is reported once by the next worker", async () => {
  const storage = new MemoryStorage();
  const before = worker(storage);
  await before.receipts.owe({ task_id: "t1", source: SOURCE, bet: BET, tabId: 7, adapter: "x" });
  // The worker is restarted before the receipt showed: the new one finds the record.
  const after = worker(storage);
  assert.equal(await after.receipts.settleAll(), 1);
  assert.equal(after.sent.length, 1);
  assert.equal(after.sent[0].method, "automation_end");
  assert.equal(after.sent[0].task_id, "t1");
  assert.deepEqual(after.sent[0].source, SOURCE);
  assert.equal(after.sent[0].status, 1);
  assert.equal(after.sent[0].after_complete.body, "bet_submitted");
  assert.deepEqual(after.sent[0].after_complete.bet_info, BET);
  // Taken by the program: nothing is owed any more.
  assert.equal(await after.receipts.settleAll(), 0);
  assert.equal(after.sent.length, 1);
});

test("a receipt stays owed while the program is down and goes once it is back", async () => {
  const storage = new MemoryStorage();
  let up = false;
  const { receipts, sent } = worker(storage, { programUp: () => up });
  await receipts.owe({ task_id: "t2", source: SOURCE, bet: BET, tabId: 7, adapter: "x" });
  assert.equal(await receipts.report({ task_id: "t2", source: SOURCE }, betEnd(BET, { state: "placed" })),
               false);
  assert.equal(await receipts.settleAll(), 0);
  up = true;
  assert.equal(await receipts.settleAll(), 1);
  assert.equal(sent.length, 1);
  assert.equal(sent[0].after_complete.body, "bet_submitted");
});

test("a running task's own receipt is left to it", async () => {
  const storage = new MemoryStorage();
  const { receipts, sent } = worker(storage);
  await receipts.owe({ task_id: "t3", source: SOURCE, bet: BET, tabId: 7, adapter: "x" });
  assert.equal(await receipts.settleAll(new Set(["t3"])), 0);
  assert.equal(sent.length, 0);
});

test("the end report follows the bookmaker's outcome", () => {
  const cases = [
    [{ state: "placed", reference: "R1" }, 1, "bet_submitted"],
    [null, 0, "error_no_bet_receipt_text"],
    [{ state: "pending" }, 0, "error_no_bet_receipt_text"],
    [{ state: "refused", code: "price_changed", message: "Odds moved" }, 0, "error_odds_changed"],
    [{ state: "refused", code: "something_new" }, 0, "error_bet_refused"],
  ];
  for (const [outcome, status, body] of cases) {
    const end = betEnd(BET, outcome);
    assert.equal(end.status, status, JSON.stringify(outcome));
    assert.equal(end.after_complete.body, body, JSON.stringify(outcome));
    assert.deepEqual(end.after_complete.bet_info, BET);
  }
  // The limit's currency is the one the page names, and none when it names none.
  for (const currency of ["GBP", "EUR", undefined]) {
    const restricted = betEnd(BET, { state: "refused", code: "stake_restricted", max_stake: 2.5,
                                     currency });
    assert.equal(restricted.after_complete.body, "error_stake_restricted");
    assert.deepEqual(restricted.after_complete.error_data.stake_restriction,
                     { currency: currency ?? null, max_stake: 2.5, stake_basis: "unit" });
  }
});
