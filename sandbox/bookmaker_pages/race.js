// The race page of the sandbox bookmaker: live prices and the bet slip.
//
// The page comes with its race as JSON in #race-data. Prices are fetched again every 2 seconds and
// written into the odds buttons in place, so a click aimed at a button always finds it. The slip
// acts only on real input (trusted events) unless the site allows scripted input, as many
// bookmakers do: a bet is placed by clicks and key presses, not by a script calling the page.
"use strict";

(function () {
  const race = JSON.parse(document.getElementById("race-data").textContent);
  const base = document.body.dataset.base;  // "/bookmaker/<slug>"
  const scriptedInput = document.body.dataset.scriptedInput === "true";
  const slip = {
    selection: null,  // {selection_id, name, price, decimal}
    eachWay: false,
    busy: false,
  };

  const $ = (id) => document.getElementById(id);
  const real = (event) => event.isTrusted || scriptedInput;
  const money = (value) => "£" + value.toFixed(2);

  function stakeValue() {
    const text = $("slip-stake").value.trim();
    if (!/^\d+(\.\d{1,2})?$/.test(text)) return null;
    const value = Number(text);
    return value > 0 ? value : null;
  }

  function showReturns() {
    const stake = stakeValue();
    const s = slip.selection;
    if (!s || stake === null) {
      $("slip-returns").textContent = "Potential returns: " + money(0);
      return;
    }
    let returns = stake * s.decimal;
    let total = stake;
    if (slip.eachWay && race.each_way) {
      returns += stake * (1 + (s.decimal - 1) / race.each_way.fraction);
      total = stake * 2;
    }
    $("slip-returns").textContent =
        "Total stake " + money(total) + " · potential returns " + money(returns);
  }

  function showError(code, message) {
    const box = $("slip-error");
    box.dataset.code = code;
    box.textContent = message;
    box.hidden = false;
  }

  function clearError() {
    const box = $("slip-error");
    box.hidden = true;
    box.textContent = "";
    delete box.dataset.code;
  }

  function select(button) {
    const row = button.closest("tr.runner");
    document.querySelectorAll(".odds-button.selected").forEach((b) => b.classList.remove("selected"));
    button.classList.add("selected");
    slip.selection = {
      selection_id: Number(row.dataset.selectionId),
      name: row.querySelector(".runner-name").textContent,
      price: button.textContent,
      decimal: Number(button.dataset.decimal),
    };
    slip.eachWay = false;
    $("slip-each-way").checked = false;
    $("slip-stake").value = "";
    $("slip-runner").textContent = slip.selection.name;
    $("slip-price").textContent = slip.selection.price;
    $("slip-note").textContent = "";
    $("slip-empty").hidden = true;
    $("slip-receipt").hidden = true;
    $("slip-selection").hidden = false;
    clearError();
    showReturns();
  }

  function showReceipt(receipt) {
    $("slip-selection").hidden = true;
    const r = $("slip-receipt");
    r.querySelector(".receipt-ref").textContent = receipt.reference;
    r.querySelector(".receipt-text").textContent =
        money(receipt.stake) + (receipt.each_way ? " each way" : " win") + " on " +
        receipt.runner + " at " + receipt.price;
    r.hidden = false;
    if (typeof receipt.balance === "number") $("balance").textContent = money(receipt.balance);
    document.querySelectorAll(".odds-button.selected").forEach((b) => b.classList.remove("selected"));
    slip.selection = null;
  }

  async function placeBet() {
    const s = slip.selection;
    if (!s || slip.busy) return;
    clearError();
    const stake = stakeValue();
    if (stake === null) {
      showError("invalid_stake", "Enter a stake, for example 5 or 2.50.");
      return;
    }
    slip.busy = true;
    $("slip-place").disabled = true;
    try {
      const response = await fetch(base + "/api/bet", {
        method: "POST",
        headers: {"Content-Type": "application/json"},
        credentials: "same-origin",
        body: JSON.stringify({
          race_id: race.race_id,
          selection_id: s.selection_id,
          price: s.decimal,
          stake,
          each_way: slip.eachWay,
        }),
      });
      const answer = await response.json();
      if (response.ok) {
        showReceipt(answer);
        return;
      }
      if (answer.error === "price_changed" && answer.price) {
        s.price = answer.price;
        s.decimal = answer.decimal;
        $("slip-price").textContent = s.price;
        showReturns();
      }
      showError(answer.error || "refused", answer.message || "Your bet was not accepted.");
    } catch (error) {
      showError("network", "We could not reach the server. Please try again.");
    } finally {
      slip.busy = false;
      $("slip-place").disabled = false;
    }
  }

  function applyPrices(update) {
    $("race-status").textContent = update.status_text;
    $("race-status").className = "pill status " + update.state;
    for (const runner of update.runners) {
      const row = document.querySelector('tr.runner[data-selection-id="' + runner.selection_id + '"]');
      if (!row) continue;
      const button = row.querySelector(".odds-button");
      if (!button) continue;
      if (!runner.price) {
        button.disabled = true;
        button.textContent = update.state === "open" ? "SP" : "—";
        continue;
      }
      button.disabled = false;
      const before = Number(button.dataset.decimal);
      if (before !== runner.decimal) {
        button.classList.remove("up", "down");
        if (before) button.classList.add(runner.decimal > before ? "up" : "down");
        button.textContent = runner.price;
        button.dataset.decimal = String(runner.decimal);
        const s = slip.selection;
        if (s && s.selection_id === runner.selection_id) {
          $("slip-note").textContent = "Price changed from " + s.price;
          s.price = runner.price;
          s.decimal = runner.decimal;
          $("slip-price").textContent = s.price;
          showReturns();
        }
      }
    }
  }

  async function refresh() {
    try {
      const response = await fetch(base + "/api/race/" + encodeURIComponent(race.race_id),
                                   {cache: "no-store", credentials: "same-origin"});
      if (response.ok) applyPrices(await response.json());
    } catch (error) {
      // The next refresh tries again.
    }
  }

  document.querySelectorAll(".odds-button").forEach((button) => {
    button.addEventListener("click", (event) => {
      if (!real(event) || button.disabled) return;
      select(button);
    });
  });
  $("slip-each-way").addEventListener("click", (event) => {
    if (!real(event)) {
      event.preventDefault();
      return;
    }
    slip.eachWay = $("slip-each-way").checked;
    showReturns();
  });
  $("slip-stake").addEventListener("input", showReturns);
  $("slip-place").addEventListener("click", (event) => {
    if (!real(event)) return;
    placeBet();
  });
  setInterval(refresh, 2000);
})();
