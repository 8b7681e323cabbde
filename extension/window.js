// The first tab of a window the extension opens for the program: its title, taken from the
// address's fragment, is the unique window title the program looks for.
"use strict";
const title = decodeURIComponent(location.hash.slice(1));
if (title) {
  document.title = title;
  document.getElementById("text").textContent = title;
}
