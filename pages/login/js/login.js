// The login pages: start (log in with Betfair), checkbox (terms and privacy), details (name and
// address), blank and loading (waiting states). Each page names itself in <body data-page>.
"use strict";

(function () {
  const api = window.orvanta.api;
  const $ = window.dom.$;

  // A link that asks the program to open a page in the user's browser.
  function linkTo(id, method) {
    const link = $(id);
    if (!link) return;
    const open = (event) => {
      event.preventDefault();
      event.stopPropagation();
      api[method]().catch(() => {});
    };
    link.addEventListener("click", open);
    link.addEventListener("keydown", (event) => {
      if (event.key === "Enter" || event.key === " ") open(event);
    });
  }

  function showError(text) {
    const box = $("form-error");
    box.textContent = text;
    box.hidden = !text;
  }

  // Runs one submit: the button shows progress and comes back if the program reports a failure.
  async function submitWith(button, busyText, call) {
    const label = button.textContent;
    button.disabled = true;
    button.textContent = busyText;
    showError("");
    try {
      await call();
    } catch (e) {
      showError("That did not go through. Please check your connection and try again.");
    } finally {
      // On success the program closes the window; until then the page stays usable.
      button.disabled = false;
      button.textContent = label;
    }
  }

  function start() {
    linkTo("login-question", "loginQuestion");
    linkTo("terms-link", "termsPage");
    linkTo("privacy-link", "privacyPage");
    const button = $("login-button");
    button.addEventListener("click", () => {
      button.disabled = true;
      button.textContent = "Opening Betfair...";
      api.startInteractiveLogin().catch(() => {
        button.disabled = false;
        button.textContent = "Log in with Betfair";
      });
    });
  }

  function checkbox() {
    linkTo("terms-link", "termsPage");
    linkTo("privacy-link", "privacyPage");
    const terms = $("terms-box");
    const privacy = $("privacy-box");
    const button = $("agree-button");
    const update = () => {
      button.disabled = !(terms.checked && privacy.checked);
    };
    terms.addEventListener("change", update);
    privacy.addEventListener("change", update);
    update();
    $("agree-form").addEventListener("submit", (event) => {
      event.preventDefault();
      if (!terms.checked || !privacy.checked) return;
      submitWith(button, "Saving...", () => api.checkboxSubmitted());
    });
  }

  function details() {
    const fields = ["first_name", "last_name", "postcode", "address1", "address2", "city"];
    const optional = new Set(["address2"]);
    const button = $("details-button");
    for (const name of fields) {
      $(name).addEventListener("input", () => $(name).classList.remove("invalid"));
    }
    $("details-form").addEventListener("submit", (event) => {
      event.preventDefault();
      const values = {};
      let firstMissing = null;
      for (const name of fields) {
        const input = $(name);
        values[name] = input.value.trim();
        const missing = !optional.has(name) && !values[name];
        input.classList.toggle("invalid", missing);
        if (missing && !firstMissing) firstMissing = input;
      }
      if (firstMissing) {
        showError("Please fill in the highlighted fields.");
        firstMissing.focus();
        return;
      }
      submitWith(button, "Saving...", () => api.detailsSubmitted(values));
    });
  }

  const pages = {start, checkbox, details};
  const page = pages[document.body.dataset.page];
  if (page) page();
})();
