// DOM helpers for the pages. Outside text only ever reaches the page as text nodes (textContent),
// never as markup.
"use strict";

window.dom = (function () {
  // el("div", {class: "card", onclick: fn, dataset: {id: "x"}}, child, "text", [more children])
  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    if (attrs) {
      for (const [key, value] of Object.entries(attrs)) {
        if (value === undefined || value === null || value === false) continue;
        if (key === "class") node.className = value;
        else if (key === "text") node.textContent = String(value);
        else if (key === "dataset") Object.assign(node.dataset, value);
        else if (key.startsWith("on") && typeof value === "function") {
          node.addEventListener(key.slice(2), value);
        } else if (key in node && typeof value !== "string") node[key] = value;
        else node.setAttribute(key, value === true ? "" : String(value));
      }
    }
    append(node, children);
    return node;
  }

  function append(node, children) {
    for (const child of children) {
      if (child === undefined || child === null || child === false) continue;
      if (Array.isArray(child)) append(node, child);
      else if (child instanceof Node) node.appendChild(child);
      else node.appendChild(document.createTextNode(String(child)));
    }
  }

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
    return node;
  }

  function replace(node, ...children) {
    clear(node);
    append(node, children);
    return node;
  }

  function $(id) {
    return document.getElementById(id);
  }

  function emptyState(title, text) {
    return el("div", {class: "empty"}, el("div", {class: "empty-icon"}),
              el("strong", {text: title}), text ? el("span", {class: "small", text}) : null);
  }

  return {el, append, clear, replace, $, emptyState};
})();
