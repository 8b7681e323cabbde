// The extension's logs as the program keeps them.
//
// report() sends one structured record to the program's extension log ("extension_logs"), for
// what the program's own log should show; failures to send are only logged here. A task's lines
// are gathered by a TaskLog and sent with "background_logs" when the task ends, as [time, level,
// file, text] lists.

import { log, send } from "./program.js";

export async function report(level, text, data) {
  const record = {
    timestamp: new Date().toISOString(),
    level,
    context: "background",
    source: "background.js",
    message: text,
    data,
  };
  try {
    await send("extension_logs", { logs: [record] });
  } catch (error) {
    log("extension_logs failed:", String(error));
  }
}

export class TaskLog {
  constructor(file) {
    this.file = file;
    this.lines = [];
  }

  add(level, ...parts) {
    const text = parts.map((p) => (typeof p === "string" ? p : JSON.stringify(p))).join(" ");
    log(text);
    if (this.lines.length < 500) this.lines.push([new Date().toISOString(), level, this.file, text]);
  }

  info(...parts) {
    this.add("log", ...parts);
  }

  warn(...parts) {
    this.add("warn", ...parts);
  }

  error(...parts) {
    this.add("error", ...parts);
  }

  async flush() {
    if (this.lines.length === 0) return;
    const logs = this.lines;
    this.lines = [];
    try {
      await send("background_logs", { logs });
    } catch (error) {
      log("background_logs failed:", String(error));
    }
  }
}
