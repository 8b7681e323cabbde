// Race and runner names as the program and the bookmaker pages write them.

// "14:30 Kempton" (the program's race name) and "14:30 Kempton Park" (a page's) name the same
// race: the time and the venue's first word decide.
export function sameRace(raceName, shown) {
  const key = (name) => {
    const match = /^(\d{1,2}):(\d{2})\s+(\S+)/.exec(String(name || "").trim());
    if (!match) return null;
    return match[1].padStart(2, "0") + ":" + match[2] + " " + match[3].toLowerCase();
  };
  const a = key(raceName);
  return a !== null && a === key(shown);
}

// A runner's name without a trap or cloth number: "3. Swift Lad" -> "Swift Lad".
export function runnerName(shown) {
  return String(shown || "").replace(/\s+/g, " ").trim().replace(/^\(?\d+\)?\.?\s+/, "");
}

export function sameRunner(a, b) {
  return runnerName(a).toLowerCase() === runnerName(b).toLowerCase();
}
