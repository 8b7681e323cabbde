// Receipts owed: the bets whose submit click the extension has asked for and whose outcome the
// program has not been told yet. Each is kept in chrome.storage.local before the click, so that a
// task stopped by the program (automation_task_timeout), a service worker that was restarted, or
// a program that was down when the outcome was known still ends with one automation_end report
// for the bet: the program lays a submitted bet whenever its verdict comes.
//
// A record: {task_id, source, bet, tabId, adapter, owed_at}. It goes once the program has taken
// the report (its answer was 200). The program ignores a verdict it has had already, so a report
// sent twice (the answer was lost) does no harm.

const KEY = "orvanta_receipts";

const REFUSALS = {
  price_changed: "error_odds_changed",
  stake_restricted: "error_stake_restricted",
  not_logged_in: "error_not_logged_in",
  race_off: "error_race_off",
  insufficient_funds: "error_insufficient_funds",
  invalid_stake: "error_invalid_stake",
};

// The end report of a bet from the bookmaker's outcome ({state: "placed"|"refused"|"pending",
// code, message, max_stake, reference}; null when the page showed none in time).
export function betEnd(bet, outcome) {
  if (!outcome || outcome.state === "pending") {
    return { status: 0, error: "error_no_bet_receipt_text",
             after_complete: { body: "error_no_bet_receipt_text", bet_info: bet } };
  }
  if (outcome.state === "placed") {
    return { status: 1, after_complete: { body: "bet_submitted", bet_info: bet } };
  }
  const code = REFUSALS[outcome.code] || "error_bet_refused";
  let errorData = { message: outcome.message };
  if (code === "error_stake_restricted") {
    errorData = {
      message: outcome.message,
      stake_restriction: {
        // The currency the page gives the limit in (null when it names none): the program
        // counts only limits in pounds.
        currency: typeof outcome.currency === "string" ? outcome.currency : null,
        max_stake: typeof outcome.max_stake === "number" ? outcome.max_stake : null,
        stake_basis: "unit",
      },
    };
  }
  const end = { status: 0, error: code,
                after_complete: { body: code, bet_info: bet, error_data: errorData } };
  if (outcome.message) end.reason = String(outcome.message);
  return end;
}

export class Receipts {
  // storage: a chrome.storage area (get/set); send(method, fields) resolves once the program
  // answered 200; readOutcome(record) resolves to the bookmaker's outcome for the record's tab.
  constructor({ storage, send, readOutcome }) {
    this.storage = storage;
    this.send = send;
    this.readOutcome = readOutcome;
    this.settling = new Set();  // task ids being reported now
  }

  async all() {
    const stored = await this.storage.get(KEY);
    return (stored && stored[KEY]) || {};
  }

  async owe(record) {
    const records = await this.all();
    records[record.task_id] = { ...record, owed_at: Date.now() };
    await this.storage.set({ [KEY]: records });
  }

  async forget(taskId) {
    const records = await this.all();
    if (!(taskId in records)) return;
    delete records[taskId];
    await this.storage.set({ [KEY]: records });
  }

  // Sends the end report of a bet whose receipt is owed; true when the program took it, and the
  // record is gone then.
  async report(record, end) {
    try {
      await this.send("automation_end", { task_id: record.task_id, source: record.source, ...end });
    } catch (error) {
      return false;
    }
    await this.forget(record.task_id);
    return true;
  }

  // Reports every owed receipt that no running task will report itself (`busy` holds those task
  // ids): reads the outcome the page shows now and sends it. Returns how many went out.
  async settleAll(busy = new Set()) {
    let sent = 0;
    for (const record of Object.values(await this.all())) {
      if (busy.has(record.task_id) || this.settling.has(record.task_id)) continue;
      this.settling.add(record.task_id);
      try {
        let outcome = null;
        try {
          outcome = await this.readOutcome(record);
        } catch (error) {
          outcome = null;
        }
        if (await this.report(record, betEnd(record.bet, outcome))) sent += 1;
      } finally {
        this.settling.delete(record.task_id);
      }
    }
    return sent;
  }
}
