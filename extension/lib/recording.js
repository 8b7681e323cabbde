// Flight recordings: a record of one automation task, sent to the program when the task ends,
// while the program allows it.
//
// Every check reply carries the program's recording permission; a task records only when the
// permission it started under has capture_enabled, and a successful task is sent only when the
// permission asks for all tasks. A recording is the version-2 format with every form value
// redacted: its frames hold no page content at all, only what the task did (steps, clicks with
// their places, the page's address and title), and its logs are the task's own lines. It goes to
// the program gzipped, as the file part "recording" of a flight_recording message that echoes the
// permission it was made under.

import { log, postForm } from "./program.js";

const CAPTURE_POLICY = { formValueRedaction: "all", revision: 1 };
const MAX_FRAMES = 500;

let permission = null;

// Takes the permission from a check reply's body.
export function notePermission(body) {
  if (body && typeof body.recording_permission === "object") {
    permission = body.recording_permission;
  }
}

// True while the program's last permission says the user has agreed to advanced diagnostics
// (saved pages of failed tasks go to the program only then).
export function diagnosticsConsented() {
  return Boolean(permission && permission.advanced_diagnostics_consent === true);
}

export class Recorder {
  // A recorder for a task, or null when recording is not allowed now.
  static forTask(source, taskId) {
    if (!permission || permission.capture_enabled !== true) return null;
    return new Recorder(source, taskId, permission);
  }

  constructor(source, taskId, granted) {
    this.source = source;
    this.taskId = taskId;
    this.granted = granted;
    this.frames = [];
    this.pageUrl = null;
  }

  frame(kind, text, details = {}) {
    if (this.frames.length >= MAX_FRAMES) return;
    if (details.url) this.pageUrl = details.url;
    this.frames.push({ t: new Date().toISOString(), kind, text, ...details });
  }

  // Sends the recording for a task that ended with `status` (1 success, 0 failure).
  async finish(status, lines) {
    if (status === 1 && this.granted.all_tasks !== true) return;
    const recording = {
      version: 2,
      capturePolicy: CAPTURE_POLICY,
      frames: this.frames,
      logs: { background: lines.map((line) => line.slice()), content: [] },
    };
    try {
      const stream = new Blob([JSON.stringify(recording)]).stream()
          .pipeThrough(new CompressionStream("gzip"));
      const gzip = await new Response(stream).blob();
      const reply = await postForm("flight_recording", {
        status,
        capturePermission: { epoch: this.granted.client_epoch, generation: this.granted.generation },
        task_id: this.taskId,
        bookmaker: this.source.bookmaker,
        race_name: this.source.race_name,
        automation_method: this.source.method,
        page_url: this.pageUrl,
      }, { recording: gzip });
      log("Flight recording answered", JSON.stringify(reply));
    } catch (error) {
      log("Flight recording not sent:", String(error));
    }
  }
}
