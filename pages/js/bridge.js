// The page's side of the link to the Orvanta program. Every page loads this file before its own
// scripts.
//
// orvanta.api.<method>(...args) calls the program's page method of that name and returns a
// promise of its JSON result; a failure rejects it with an Error carrying the program's message.
// Underneath, the call goes out through the window's binding __orvanta_call as the JSON text of
// {id, method, args}, and the program answers with window.__orvanta_settle(id, ok, value), passing
// the values as data.
//
// orvanta_modal(title, text, buttons) is the page's message box, which the program calls: it
// shows the text with one button per label and returns a promise of the chosen label. This
// default is a plain dialog built with DOM methods; pages restyle it through the classes
// orvanta-modal, orvanta-modal-panel, orvanta-modal-title, orvanta-modal-text and
// orvanta-modal-buttons, or replace the function with their own.
//
// Written for the pages' Content-Security-Policy: no inline script or style, no eval, text only
// through textContent.
'use strict';

(function () {
  const pending = new Map();
  let nextId = 1;

  // The binding appears when the program has attached to the window, which may be just after
  // the first page's scripts ran: calls wait for it (in order) for a while.
  const kConnectWaitMs = 60000;
  let connection = null;
  function connected() {
    if (connection) return connection;
    connection = new Promise(function (resolve, reject) {
      const started = Date.now();
      (function check() {
        if (typeof window.__orvanta_call === 'function') {
          resolve();
        } else if (Date.now() - started > kConnectWaitMs) {
          connection = null;
          reject(new Error('The program is not connected to this page'));
        } else {
          setTimeout(check, 10);
        }
      })();
    });
    return connection;
  }

  function callProgram(method, args) {
    return connected().then(function () {
      return new Promise(function (resolve, reject) {
        const id = nextId++;
        pending.set(id, { resolve: resolve, reject: reject });
        try {
          window.__orvanta_call(JSON.stringify({ id: id, method: method, args: args }));
        } catch (error) {
          pending.delete(id);
          reject(error);
        }
      });
    });
  }

  function settle(id, ok, value) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) {
      call.resolve(value);
    } else {
      call.reject(new Error(typeof value === 'string' ? value : JSON.stringify(value)));
    }
  }

  const api = new Proxy(Object.create(null), {
    get: function (target, name) {
      if (typeof name !== 'string' || name === 'then') return undefined;
      return function () {
        return callProgram(name, Array.prototype.slice.call(arguments));
      };
    },
  });

  // The default look of the message box: low specificity (:where), so any page rule wins.
  const modalStyles = [
    ':where(.orvanta-modal){position:fixed;inset:0;display:flex;align-items:center;' +
      'justify-content:center;background:rgba(0,0,0,0.45);z-index:2147483647}',
    ':where(.orvanta-modal-panel){background:#fff;color:#222;min-width:18em;max-width:32em;' +
      'padding:1.2em 1.4em;border-radius:6px;box-shadow:0 4px 24px rgba(0,0,0,0.35);' +
      'font:14px/1.4 sans-serif}',
    ':where(.orvanta-modal-title){margin:0 0 0.6em;font-size:1.1em}',
    ':where(.orvanta-modal-text){margin:0 0 1em;white-space:pre-line}',
    ':where(.orvanta-modal-buttons){display:flex;gap:0.6em;justify-content:flex-end}',
    ':where(.orvanta-modal-buttons button){min-width:5em;padding:0.3em 1em}',
  ];
  let stylesAdded = false;
  function addModalStyles() {
    if (stylesAdded) return;
    stylesAdded = true;
    try {
      const sheet = new CSSStyleSheet();
      modalStyles.forEach(function (rule) {
        sheet.insertRule(rule, sheet.cssRules.length);
      });
      document.adoptedStyleSheets = [sheet].concat(document.adoptedStyleSheets);
    } catch (error) {
      // Unstyled but working.
    }
  }

  // One box at a time: a second waits until the first is answered.
  let modalQueue = Promise.resolve();

  function showModal(title, text, buttons) {
    return new Promise(function (resolve) {
      addModalStyles();
      const labels = Array.isArray(buttons) && buttons.length ? buttons.map(String) : ['OK'];
      const previousFocus = document.activeElement;

      const overlay = document.createElement('div');
      overlay.className = 'orvanta-modal';
      const panel = document.createElement('div');
      panel.className = 'orvanta-modal-panel';
      panel.setAttribute('role', 'alertdialog');
      panel.setAttribute('aria-modal', 'true');
      const titleId = 'orvanta-modal-title-' + nextId++;
      const textId = 'orvanta-modal-text-' + nextId++;
      panel.setAttribute('aria-labelledby', titleId);
      panel.setAttribute('aria-describedby', textId);

      const heading = document.createElement('h2');
      heading.className = 'orvanta-modal-title';
      heading.id = titleId;
      heading.textContent = title == null ? '' : String(title);
      const body = document.createElement('p');
      body.className = 'orvanta-modal-text';
      body.id = textId;
      body.textContent = text == null ? '' : String(text);
      const row = document.createElement('div');
      row.className = 'orvanta-modal-buttons';

      function choose(label) {
        document.removeEventListener('keydown', onKey, true);
        overlay.remove();
        if (previousFocus && typeof previousFocus.focus === 'function') previousFocus.focus();
        resolve(label);
      }
      const buttonElements = labels.map(function (label) {
        const button = document.createElement('button');
        button.type = 'button';
        button.textContent = label;
        button.addEventListener('click', function () {
          choose(label);
        });
        row.appendChild(button);
        return button;
      });
      // Escape picks the last button (Cancel, No, or the only OK); Tab stays inside the box.
      function onKey(event) {
        if (event.key === 'Escape') {
          event.preventDefault();
          choose(labels[labels.length - 1]);
        } else if (event.key === 'Tab') {
          const index = buttonElements.indexOf(document.activeElement);
          const step = event.shiftKey ? -1 : 1;
          const next = (index + step + buttonElements.length) % buttonElements.length;
          event.preventDefault();
          buttonElements[index < 0 ? 0 : next].focus();
        }
      }
      document.addEventListener('keydown', onKey, true);

      panel.appendChild(heading);
      panel.appendChild(body);
      panel.appendChild(row);
      overlay.appendChild(panel);
      (document.body || document.documentElement).appendChild(overlay);
      // A question starts on its last button (Cancel, No): Enter alone never confirms what the
      // user did not choose, such as closing without laying.
      buttonElements[buttonElements.length - 1].focus();
    });
  }

  function defaultModal(title, text, buttons) {
    const shown = modalQueue.then(function () {
      return showModal(title, text, buttons);
    });
    modalQueue = shown.catch(function () {});
    return shown;
  }

  Object.defineProperty(window, '__orvanta_settle', { value: settle });
  window.orvanta = Object.freeze({ api: api });
  if (typeof window.orvanta_modal !== 'function') window.orvanta_modal = defaultModal;
})();
