// Bet slips in frames, on the service worker's side (the page side is in page/kit.js).
//
// An adapter whose bet slip lives in an iframe names that frame (`slipFrame`); the top frame then
// answers its slip methods with {frame: <url pattern>}, and the method runs again in the first
// frame of the tab whose address matches. An element it points at is placed within that frame's
// viewport, so the frame's place in the tab is added to it: for each frame up to the top one, the
// parent frame measures the content box of the iframe element the frame sits in (the frame posts
// a message with a fresh token; its source names the element, across origins too). The target
// then carries the top frame's title and window sizes, as a target in the top frame does.
//
// `exec(frameId, func, args)` runs `func` in a frame of the tab with the kit and the adapter
// injected and resolves to its result; `listFrames()` resolves to the tab's frames as
// chrome.webNavigation.getAllFrames gives them ({frameId, parentFrameId, url}).

const MAX_DEPTH = 16;

// The first frame below the top one whose address matches `pattern` (a regular expression).
export function matchingFrame(frames, pattern) {
  let expression;
  try {
    expression = new RegExp(pattern);
  } catch (error) {
    return null;
  }
  return frames.find((frame) => frame.frameId !== 0 && expression.test(frame.url)) || null;
}

// The frames from `frameId` up to (not including) the top frame; null when one has gone.
export function frameChain(frames, frameId) {
  const byId = new Map(frames.map((frame) => [frame.frameId, frame]));
  const chain = [];
  let frame = byId.get(frameId);
  while (frame && frame.frameId !== 0) {
    if (chain.length >= MAX_DEPTH) return null;
    chain.push(frame);
    frame = byId.get(frame.parentFrameId);
  }
  return frame ? chain : null;
}

const round = (value) => Math.round(value * 100) / 100;

// How long a parent frame waits for its child's message (it comes within a task or two).
const PROBE_WAIT_MS = 1000;

// `target` (found in frame `frameId`) placed in the tab; null when a frame's place is unknown.
export async function placeInTab(exec, frames, frameId, target, makeToken,
                                 probeWaitMs = PROBE_WAIT_MS) {
  const chain = frameChain(frames, frameId);
  if (!chain) return null;
  let { x, y } = target;
  for (const frame of chain) {
    const token = makeToken();
    await exec(frame.parentFrameId, (t) => globalThis.__orvanta.frameProbe.listen(t), [token]);
    await exec(frame.frameId, (t) => globalThis.__orvanta.frameProbe.announce(t), [token]);
    const box = await exec(frame.parentFrameId,
                           (t, ms) => globalThis.__orvanta.frameProbe.offset(t, ms),
                           [token, probeWaitMs]);
    if (!box || typeof box.left !== "number" || typeof box.top !== "number") return null;
    x += box.left;
    y += box.top;
  }
  const top = await exec(0, () => globalThis.__orvanta.frameProbe.top(), []);
  if (!top) return null;
  x = round(x);
  y = round(y);
  return {
    ...target,
    ...top,
    x,
    y,
    visible: Boolean(target.visible) && x >= 0 && y >= 0 && x < top.window_inner_width &&
        y < top.window_inner_height,
  };
}

const isTarget = (value) => Boolean(value && value.found === true && typeof value.x === "number");

// One adapter method, in the frame it belongs to; resolves to the kit's answer ({value} or
// {error}). A slip frame the tab does not have (yet) answers null, as a slip not shown does.
export async function callInFrames({ exec, listFrames, adapterId, op, args, makeToken,
                                     probeWaitMs }) {
  const run = (id, name, values) => globalThis.__orvanta.run(id, name, values);
  const answer = await exec(0, run, [adapterId, op, args]);
  if (!answer || typeof answer.frame !== "string") return answer;
  const frames = await listFrames();
  const frame = matchingFrame(frames || [], answer.frame);
  if (!frame) return { value: null };
  const inFrame = await exec(frame.frameId, run, [adapterId, op, args]);
  if (!inFrame || inFrame.error || !isTarget(inFrame.value)) return inFrame;
  return {
    value: await placeInTab(exec, frames, frame.frameId, inFrame.value, makeToken, probeWaitMs),
  };
}
