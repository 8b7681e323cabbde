// Number, time and status formatting for the main page.
"use strict";

window.fmt = (function () {
  let currency = "£";

  function setCurrency(symbol) {
    if (typeof symbol === "string" && symbol) currency = symbol;
  }

  function num(value) {
    const n = typeof value === "number" ? value : parseFloat(value);
    return Number.isFinite(n) ? n : null;
  }

  // Always two decimals: "£1,234.50", "£4.00"; a loss with a minus sign, "−£3.20" (never a
  // dash, never brackets); with {signed: true} a gain with a plus, "+£3.20"; "–" when not a
  // number. An amount that rounds to zero has no sign.
  function money(value, opts = {}) {
    const n = num(value);
    if (n === null) return "–";
    const cents = Math.round(Math.abs(n) * 100);
    const text = (cents / 100).toLocaleString("en-GB", {minimumFractionDigits: 2,
                                                        maximumFractionDigits: 2});
    const sign = cents === 0 ? "" : n < 0 ? "−" : opts.signed ? "+" : "";
    return `${sign}${currency}${text}`;
  }

  // A stake as the program sends it on a bet item: a number, or text with the currency symbol in
  // front ("£10.0").
  function amount(value) {
    if (typeof value === "number") return num(value);
    const text = String(value ?? "").replace(/[^0-9.\-]/g, "");
    return text ? num(text) : null;
  }

  function odds(value) {
    const n = num(value);
    return n === null ? "–" : n.toFixed(2);
  }

  function percent(fraction, digits = 0) {
    const n = num(fraction);
    return n === null ? "–" : `${(n * 100).toFixed(digits)}%`;
  }

  // Reads an ISO time, with or without a zone (without: local).
  function parseTime(text) {
    if (!text || typeof text !== "string") return null;
    const d = new Date(text.replace(" ", "T"));
    return Number.isNaN(d.getTime()) ? null : d;
  }

  const pad = (n) => String(n).padStart(2, "0");

  function clock(d) {
    return d ? `${pad(d.getHours())}:${pad(d.getMinutes())}` : "–";
  }

  function sameDay(a, b) {
    return a && b && a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() &&
        a.getDate() === b.getDate();
  }

  // "Today 14:05", "Yesterday 09:12", "3 Dec 14:05".
  function dayAndTime(d) {
    if (!d) return "–";
    const now = new Date();
    const yesterday = new Date(now.getTime() - 86400000);
    if (sameDay(d, now)) return `Today ${clock(d)}`;
    if (sameDay(d, yesterday)) return `Yesterday ${clock(d)}`;
    return `${d.getDate()} ${d.toLocaleString("en-GB", {month: "short"})} ${clock(d)}`;
  }

  // "5 min ago", "3 h ago", "2 days ago".
  function ago(d) {
    if (!d) return "never";
    const minutes = Math.round((Date.now() - d.getTime()) / 60000);
    if (minutes < 1) return "just now";
    if (minutes < 60) return `${minutes} min ago`;
    const hours = Math.round(minutes / 60);
    if (hours < 48) return `${hours} h ago`;
    return `${Math.round(hours / 24)} days ago`;
  }

  // "in 12 min", "now", "started".
  function until(d) {
    if (!d) return "";
    const minutes = Math.round((d.getTime() - Date.now()) / 60000);
    if (minutes > 0) return `in ${minutes} min`;
    if (minutes === 0) return "now";
    return "started";
  }

  function monthName(d) {
    return d ? d.toLocaleString("en-GB", {month: "short", year: "2-digit", timeZone: "UTC"}) : "";
  }

  // A local ISO time without zone, as the program stores balance times.
  function localIso(d) {
    return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T` +
        `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
  }

  // JSON text or a value already parsed; null when it is neither.
  function json(value) {
    if (value && typeof value === "object") return value;
    if (typeof value !== "string" || !value) return null;
    try {
      return JSON.parse(value);
    } catch (e) {
      return null;
    }
  }

  // The badge tone of a status text shown on a bet.
  function tone(text) {
    const t = String(text || "").toLowerCase();
    if (/(success|completed|layed$|^won|settled)/.test(t) && !/not /.test(t)) return "success";
    if (/(fail|not completed|error|odds changed|no longer|limit)/.test(t)) return "danger";
    if (/(waiting|progress|queued|awaiting)/.test(t)) return "info";
    if (/(not layed|void|none)/.test(t)) return "";
    return "";
  }

  function initials(name) {
    const words = String(name || "?").split(/\s+/).filter(Boolean);
    return (words[0][0] + (words[1] ? words[1][0] : "")).toUpperCase();
  }

  return {setCurrency, num, money, amount, odds, percent, parseTime, clock, sameDay, dayAndTime, ago,
          until, monthName, localIso, json, tone, initials, get currency() { return currency; }};
})();
