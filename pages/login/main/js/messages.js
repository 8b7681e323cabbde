// What the program tells the user: queued messages, warnings, the tutorial, the exchange-funds
// warning, the background-operation start, and short toasts. Every text from outside is shown as
// text.
"use strict";

window.notices = (function () {
  const {el, $, replace} = window.dom;
  const api = window.orvanta.api;

  // ---- Dialogs ----

  // Shows a dialog; resolves with the value of the button pressed, or "dismiss" for Escape.
  function dialog({title, kicker, body, buttons, wide, counter}) {
    return new Promise((resolve) => {
      const close = (value) => {
        overlay.remove();
        document.removeEventListener("keydown", onKey);
        resolve(value);
      };
      const row = el("div", {class: "orvanta-modal-buttons"},
                     counter ? el("span", {class: "modal-count", text: counter}) : null);
      buttons.forEach((b) => {
        row.appendChild(el("button", {type: "button", class: `btn ${b.kind || ""}`, text: b.label,
                                      onclick: () => close(b.value)}));
      });
      const panel = el("div", {class: `orvanta-modal-panel${wide ? " wide" : ""}`, role: "dialog",
                               "aria-modal": "true", "aria-label": title},
                       kicker ? el("span", {class: `badge modal-kicker ${kicker.tone || "primary"}`,
                                            text: kicker.text}) : null,
                       el("div", {class: "orvanta-modal-title", text: title}), body, row);
      const overlay = el("div", {class: "orvanta-modal"}, panel);
      const onKey = (event) => {
        if (event.key === "Escape") close("dismiss");
      };
      document.addEventListener("keydown", onKey);
      document.body.appendChild(overlay);
      const primary = row.querySelector(".btn-primary") || row.querySelector("button");
      if (primary) primary.focus();
    });
  }

  function text(t) {
    return el("div", {class: "orvanta-modal-text", text: t});
  }

  // ---- Queued messages ----

  const queue = [];
  let showing = false;
  let shownCount = 0;

  function timeText(iso) {
    return window.fmt.dayAndTime(window.fmt.parseTime(iso));
  }

  const templates = {
    notice(m) {
      return {title: m.title || "Message", kicker: {text: "Message", tone: "primary"},
              body: text(m.text || ""), buttons: [{label: "OK", kind: "btn-primary", value: "ok"}]};
    },
    stake_restriction(m) {
      const rows = (Array.isArray(m.bookmakers) ? m.bookmakers : []).map((b) => {
        const parts = [`${b.count || 0} ${b.count === 1 ? "bet" : "bets"} limited`];
        if (b.first_failed_at) {
          parts.push(b.first_failed_at === b.last_failed_at ? timeText(b.first_failed_at) :
                     `${timeText(b.first_failed_at)} – ${timeText(b.last_failed_at)}`);
        }
        if (b.average_max_stake !== "" && b.average_max_stake != null) {
          parts.push(`average max. stake ${window.fmt.money(b.average_max_stake)}`);
        }
        if (b.suggested_balance !== "" && b.suggested_balance != null) {
          parts.push(`suggested balance ${window.fmt.money(b.suggested_balance)}`);
        }
        return el("li", {}, el("strong", {text: String(b.bookmaker || "Bookmaker")}),
                  el("div", {class: "cell-sub", text: parts.join(" · ")}));
      });
      return {title: "Your stakes are being limited", kicker: {text: "Stake limits", tone: "warning"},
              body: [text("These bookmakers accepted less than Orvanta asked for. Lowering the " +
                          "balance you entered for them keeps stakes within their limits."),
                     el("ul", {class: "modal-list"}, rows)],
              buttons: [{label: "Review bookmakers", kind: "", value: "betting"},
                        {label: "OK", kind: "btn-primary", value: "ok"}],
              wide: true, after: (value) => { if (value === "betting") window.gui.show("betting"); }};
    },
    ask_extra_diagnostic_data(m) {
      return {title: "Help us fix problems faster", kicker: {text: "Advanced diagnostics"},
              body: text("When a bookmaker page does not behave, a short recording of what the " +
                         "automation saw helps support find the cause. Recordings are only made " +
                         "while Orvanta runs and are sent only with your consent.\n\nYou can " +
                         "change this at any time in Settings."),
              buttons: [{label: "Not now", kind: "", value: "no"},
                        {label: "Turn on", kind: "btn-primary", value: "yes"}],
              after: async (value) => {
                api.extraDiagnosticDataPromptShown().catch(() => {});
                if (value !== "yes") return;
                try {
                  const result = await api.extraDiagnosticDataToggle(true);
                  if (result && result.error) toast(String(result.error), "error");
                  else toast("Advanced diagnostics turned on");
                  window.gui.refreshSettings();
                } catch (e) {
                  toast("Advanced diagnostics could not be turned on", "error");
                }
              }};
    },
  };

  function queue_message(message) {
    if (!message || typeof message !== "object") return;
    const make = templates[message.template] || (message.text ? templates.notice : null);
    if (!make) return;
    queue.push(make(message));
    showNext();
  }

  async function showNext() {
    if (showing || !queue.length) return;
    showing = true;
    const entry = queue.shift();
    shownCount += 1;
    const total = shownCount + queue.length;
    const value = await dialog({...entry, counter: total > 1 ? `${shownCount} of ${total}` : ""});
    if (entry.after) await entry.after(value);
    showing = false;
    if (!queue.length) shownCount = 0;
    showNext();
  }

  // ---- Warnings ----

  const warnings = {
    lay_error: {tone: "danger", title: "Orvanta stopped: lays are failing",
                text: "The last lays could not be placed on the exchange. Check your exchange " +
                      "balance and your lay settings, then press Start."},
    sportsbook_error: {tone: "danger", title: "Orvanta stopped: bets at your bookmakers are failing",
                       text: "Several bets in a row could not be placed. Check that you are " +
                             "logged in at the bookmakers and that their balances are right, then " +
                             "press Start."},
    login_error: {tone: "danger", title: "Orvanta stopped: a bookmaker login failed",
                  text: "Log in to the bookmaker in Chrome yourself, then press Start."},
    recent_response_failures: {tone: "danger",
                               title: "Orvanta stopped: the browser extension is not answering",
                               text: "Make sure Chrome is open with the Orvanta extension " +
                                     "enabled, then press Start."},
    incorrect_extension_version: {tone: "warning", title: "Update the Orvanta browser extension",
                                  text: "The extension in Chrome is older than this version of " +
                                        "Orvanta needs. Update it from the extensions page, " +
                                        "restart Chrome and press Start."},
    unhedged_bet: {tone: "danger", title: "A bet stands at the bookmaker without its lay",
                   text: "The lay of this bet could not be placed. Lay it on the exchange " +
                         "yourself or accept the risk; no new bet starts until you press Start " +
                         "again."},
    exchange_funds: {tone: "warning", title: "Your exchange wallet has no available funds",
                     text: "Orvanta lays your bets on the Betfair Exchange. Deposit funds into " +
                           "your exchange wallet so that lays can be placed."},
  };

  function describe(item) {
    if (item === null || item === undefined) return "";
    if (typeof item !== "object") return String(item);
    const keys = ["race_name", "runner_name", "bookmaker", "bookmaker_name", "status", "error"];
    const parts = keys.filter((k) => item[k] !== undefined && item[k] !== "")
                      .map((k) => String(item[k]));
    return parts.length ? parts.join(" · ") : JSON.stringify(item);
  }

  function banner(type, list) {
    const look = warnings[type] || {tone: "warning", title: "Orvanta needs your attention",
                                    text: String(type)};
    const items = (Array.isArray(list) ? list : [])
                      .filter((i) => i && typeof i === "object")
                      .slice(0, 5).map((i) => el("li", {text: describe(i)}));
    const node = el("div", {class: `banner ${look.tone}`, role: "alert", dataset: {type}},
                    el("div", {class: "banner-body"}, el("strong", {text: look.title}),
                       el("span", {text: look.text}), items.length ? el("ul", {}, items) : null),
                    el("button", {type: "button", class: "btn btn-ghost", text: "Dismiss",
                                  onclick: () => node.remove()}));
    const old = $("banners").querySelector(`[data-type="${CSS.escape(type)}"]`);
    if (old) old.replaceWith(node);
    else $("banners").prepend(node);
  }

  function display_warning(type, list) {
    banner(String(type), list);
  }

  function show_exchange_funds_warning() {
    banner("exchange_funds", []);
  }

  // ---- Background operation start ----

  async function start_background() {
    const value = await dialog({
      title: "Starting background operation", kicker: {text: "Background"},
      body: text("Orvanta is moving the bookmaker windows to a virtual screen, where they keep " +
                 "working while you use your computer. Your screen may flash a few times."),
      buttons: [{label: "Quit Orvanta", kind: "", value: "close"},
                {label: "Continue", kind: "btn-primary", value: "start"}]});
    if (value === "close") api.closeVirtualDisplay().catch(() => {});
    else api.startVirtualDisplay().catch(() => {});
  }

  // ---- Tutorial ----

  const steps = [
    {view: "dashboard", title: "Welcome to Orvanta",
     text: "Orvanta finds bookmaker prices that beat the exchange, places the bets for you and " +
           "lays them off. This short tour shows where everything is."},
    {view: "betting", title: "Pick your bookmakers",
     text: "Tick the bookmakers you have accounts with and enter each balance. Orvanta sizes its " +
           "stakes from these."},
    {view: "laying", title: "Choose how to lay",
     text: "Decide how much of each bet is laid on the exchange. Laying a share smooths out the " +
           "swings."},
    {view: "dashboard", title: "Press Start",
     text: "Start runs Orvanta for today's races. Live bets appear on the Dashboard as they are " +
           "placed and laid."},
    {view: "history", title: "Follow your results",
     text: "Every bet, lay and result is kept in History. A marked bet was corrected after it " +
           "settled."},
  ];

  // One thing at a time: the tour waits until no message or question is on screen (the first
  // start's welcome message comes first).
  function start_tutorial() {
    if (showing || queue.length || document.querySelector(".orvanta-modal")) {
      setTimeout(start_tutorial, 500);
      return;
    }
    run_tutorial();
  }

  function run_tutorial() {
    let index = 0;
    const old = document.querySelector(".tutorial");
    if (old) old.remove();
    const card = el("aside", {class: "tutorial", role: "dialog", "aria-label": "Tutorial"});
    document.body.appendChild(card);
    const finish = () => {
      card.remove();
      document.querySelectorAll(".nav-item.spotlight").forEach((n) => n.classList.remove("spotlight"));
    };
    const render = () => {
      const step = steps[index];
      window.gui.show(step.view, {quiet: true});
      document.querySelectorAll(".nav-item").forEach((n) =>
          n.classList.toggle("spotlight", n.dataset.view === step.view));
      const last = index === steps.length - 1;
      replace(card,
              el("span", {class: "tutorial-step", text: `Step ${index + 1} of ${steps.length}`}),
              el("h3", {text: step.title}), el("p", {class: "muted", text: step.text}),
              el("div", {class: "tutorial-nav"},
                 el("div", {class: "dots"}, steps.map((_, i) => el("span", {class: i === index ? "on" : ""}))),
                 last ? null : el("button", {type: "button", class: "btn btn-ghost btn-sm",
                                             text: "Skip", onclick: finish}),
                 el("button", {type: "button", class: "btn btn-primary btn-sm",
                               text: last ? "Done" : "Next",
                               onclick: () => { if (last) finish(); else { index += 1; render(); } }})));
    };
    render();
  }

  // ---- Toasts ----

  function toast(message, kind) {
    const node = el("div", {class: `toast ${kind || ""}`, role: "status", text: message});
    $("toasts").appendChild(node);
    setTimeout(() => node.remove(), kind === "error" ? 6000 : 3000);
  }

  return {dialog, queue_message, display_warning, show_exchange_funds_warning, start_background,
          start_tutorial, toast};
})();
