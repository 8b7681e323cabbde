// Adapter for the sandbox bookmaker platform (orvanta-sandbox's bookmaker site), which carries
// the brands "Sandbox Bet", "Sandbox Sports" and "Paddock Bet" under /bookmaker/<brand>/.
//
// An adapter knows one bookmaker site's pages: where the prices, the bet slip and the login are.
// It runs inside the bookmaker's tab (after page/kit.js) and only reads the page or points at
// elements; the clicks themselves are made by the Orvanta program through the service worker.
// See README.md for the methods every adapter provides.
"use strict";

(() => {
  const { kit } = globalThis.__orvanta;
  const $ = (selector) => document.querySelector(selector);
  const shown = (element) => element && !element.hidden && element.offsetParent !== null;

  function runnerRows() {
    return Array.from(document.querySelectorAll("#runners tr.runner"));
  }

  function eachWayTerms() {
    const match = /1\/(\d+)\s+odds,\s*(\d+)\s+places/i.exec(kit.text($("#ew-terms")));
    return match ? { fraction: Number(match[1]), places: Number(match[2]) } : null;
  }

  globalThis.__orvanta.registerAdapter({
    id: "sandbox",

    pageKind() {
      if ($("#runners")) return "race";
      if ($("#login-submit")) return "login";
      if ($(".meetings")) return "home";
      return "other";
    },

    raceOnPage() {
      const title = $("#race-title");
      return title ? kit.text(title) : null;
    },

    isLoggedIn() {
      if ($("#logout")) return true;
      if ($("#login-link") || $("#login-submit")) return false;
      return null;
    },

    loginUrl() {
      const link = $("#login-link");
      return link ? link.href : null;
    },

    raceLinks() {
      return Array.from(document.querySelectorAll("a.race-link")).map((a) => ({
        race: a.dataset.race || kit.text(a),
        link: a.href,
      }));
    },

    findRaceLink(raceName) {
      for (const a of document.querySelectorAll("a.race-link")) {
        if (kit.sameRace(raceName, a.dataset.race || "")) return a.href;
      }
      return null;
    },

    // Prices by market: WIN [[name, odds]], EACH_WAY [[name, win odds, places, place terms]].
    readOdds() {
      const win = [];
      const eachWay = [];
      const terms = eachWayTerms();
      for (const row of runnerRows()) {
        if (row.classList.contains("non-runner")) continue;
        const name = kit.runnerName(kit.text(row.querySelector(".runner-name")));
        const button = row.querySelector(".odds-button");
        const odds = button && !button.disabled ? kit.decimalOdds(kit.text(button)) : null;
        win.push([name, odds]);
        if (terms) eachWay.push([name, odds, terms.places, terms.fraction]);
      }
      const markets = { WIN: win };
      if (terms) markets.EACH_WAY = eachWay;
      return markets;
    },

    runnerOddsButton(runnerName) {
      for (const row of runnerRows()) {
        if (!kit.sameRunner(kit.text(row.querySelector(".runner-name")), runnerName)) continue;
        const button = row.querySelector(".odds-button");
        return button && !button.disabled ? button : null;
      }
      return null;
    },

    slipSelection() {
      if (!shown($("#slip-selection"))) return null;
      return {
        runner: kit.runnerName(kit.text($("#slip-runner"))),
        odds: kit.decimalOdds(kit.text($("#slip-price"))),
      };
    },

    eachWayToggle() {
      const box = $("#slip-each-way");
      return shown(box) ? box : null;
    },

    eachWayOn() {
      const box = $("#slip-each-way");
      return Boolean(box && box.checked);
    },

    stakeField() {
      const field = $("#slip-stake");
      return shown(field) ? field : null;
    },

    stakeValue() {
      const field = $("#slip-stake");
      return field ? field.value : "";
    },

    submitButton() {
      const button = $("#slip-place");
      return shown(button) && !button.disabled ? button : null;
    },

    // What became of the bet: still pending, placed (with the bookmaker's reference) or refused.
    betOutcome() {
      if (shown($("#slip-receipt"))) {
        const reference = kit.text($("#slip-receipt .receipt-ref"));
        if (reference) {
          return { state: "placed", reference, text: kit.text($("#slip-receipt .receipt-text")) };
        }
      }
      const error = $("#slip-error");
      if (shown(error)) {
        const outcome = { state: "refused", code: error.dataset.code || "", message: kit.text(error) };
        const limit = /maximum stake[^£€$]*([£€$])([\d,]+(\.\d+)?)/i.exec(outcome.message);
        if (limit) {
          outcome.currency = { "£": "GBP", "€": "EUR", "$": "USD" }[limit[1]];
          outcome.max_stake = Number(limit[2].replace(/,/g, ""));
        }
        return outcome;
      }
      return { state: "pending" };
    },

    loginFilled() {
      return Boolean($("#login-username") && $("#login-username").value &&
                     $("#login-password") && $("#login-password").value);
    },

    loginSubmit() {
      return $("#login-submit");
    },
  });
})();
