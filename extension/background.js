// Orvanta extension service worker: the extension's link to the Orvanta program.
//
// Two channels lead to the program:
//  - a native-messaging port to pipe_proxy ("com.orvanta.native"), kept open for the life of
//    the worker (an open port also keeps the worker from being stopped when idle); its only
//    request is {"method": "get_token"}, answered with the current message token;
//  - HTTP POST to the program's loopback server, form field "json" holding the message and the
//    token in the Message-token header.
// The worker polls "check" without end. Each reply hands it at most one command; commands are
// logged here and reported back to the program as an "extension_logs" record. A 403 means the
// token has changed (the program restarted) or is missing, so the token is fetched again.
//
// The instance id is random, made once and kept in chrome.storage.local, so the program
// recognises the same extension across worker restarts.

"use strict";

const NATIVE_HOST = "com.orvanta.native";
const LOOPBACK_PORT = 4211;
// Present only in copies of the extension made by the end-to-end tests:
// {"loopback_port": <port>} moves the program's loopback server off 4211.
const TEST_CONFIG_FILE = "test_config.json";
const VERSION = chrome.runtime.getManifest().version;

// Pause between two polls; `check` itself waits up to 0.1 s for a command.
const POLL_PAUSE_MS = 200;
// After a failure (program not running, refused token) the next try waits this long, doubling
// up to the maximum.
const RETRY_FIRST_MS = 500;
const RETRY_MAX_MS = 5000;
const TOKEN_TIMEOUT_MS = 10000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function log(...args) {
  console.log("[orvanta]", ...args);
}

// --- Native messaging: the token --------------------------------------------------------------

let nativePort = null;
// Callers waiting for a get_token reply, oldest first; pipe_proxy answers in order.
let tokenWaiters = [];

function failTokenWaiters(error) {
  const waiters = tokenWaiters;
  tokenWaiters = [];
  for (const waiter of waiters) waiter.reject(error);
}

function onNativeMessage(reply) {
  const waiter = tokenWaiters.shift();
  if (reply && reply.method === "get_token" && typeof reply.token === "string" && reply.token) {
    log("Received message token");  // the token itself is never logged
    if (waiter) waiter.resolve(reply.token);
    return;
  }
  log("Native host replied:", JSON.stringify(reply));
  if (waiter) waiter.reject(new Error("No token: " + JSON.stringify(reply)));
}

function openNativePort() {
  if (nativePort) return nativePort;
  log("Connecting to", NATIVE_HOST);
  const port = chrome.runtime.connectNative(NATIVE_HOST);
  port.onMessage.addListener(onNativeMessage);
  port.onDisconnect.addListener(() => {
    const reason = chrome.runtime.lastError ? chrome.runtime.lastError.message : "closed";
    log("Native port disconnected:", reason);
    if (nativePort === port) nativePort = null;
    failTokenWaiters(new Error("Native port disconnected: " + reason));
    // Keep a port open: it is also what keeps this worker alive.
    setTimeout(openNativePort, RETRY_MAX_MS);
  });
  nativePort = port;
  return port;
}

function requestToken() {
  return new Promise((resolve, reject) => {
    const waiter = { resolve, reject };
    const timer = setTimeout(() => {
      tokenWaiters = tokenWaiters.filter((w) => w !== waiter);
      reject(new Error("No token reply in time"));
    }, TOKEN_TIMEOUT_MS);
    waiter.resolve = (token) => {
      clearTimeout(timer);
      resolve(token);
    };
    waiter.reject = (error) => {
      clearTimeout(timer);
      reject(error);
    };
    tokenWaiters.push(waiter);
    try {
      openNativePort().postMessage({ method: "get_token" });
    } catch (error) {
      tokenWaiters = tokenWaiters.filter((w) => w !== waiter);
      waiter.reject(error);
    }
  });
}

// --- Loopback HTTP: messages to the program ---------------------------------------------------

let endpoint = null;
let instance = null;
let token = null;

async function loopbackPort() {
  try {
    const response = await fetch(chrome.runtime.getURL(TEST_CONFIG_FILE));
    if (response.ok) {
      const config = await response.json();
      if (Number.isInteger(config.loopback_port)) return config.loopback_port;
    }
  } catch (error) {
    // No test configuration: the production port.
  }
  return LOOPBACK_PORT;
}

async function instanceId() {
  const stored = await chrome.storage.local.get("instance");
  if (typeof stored.instance === "string" && stored.instance) return stored.instance;
  const id = crypto.randomUUID();
  await chrome.storage.local.set({ instance: id });
  return id;
}

// Posts one message; resolves to the fetch Response.
function post(method, fields = {}) {
  const message = { ...fields, method, instance, version: VERSION };
  const headers = {};
  if (token) headers["Message-token"] = token;
  return fetch(endpoint, {
    method: "POST",
    headers,
    body: new URLSearchParams({ json: JSON.stringify(message) }),
    cache: "no-store",
    credentials: "omit",
  });
}

// Reports a record to the program's extension log; failures are only logged here.
async function report(level, text, data) {
  const record = {
    timestamp: new Date().toISOString(),
    level,
    context: "background",
    source: "background.js",
    message: text,
    data,
  };
  try {
    const response = await post("extension_logs", { logs: [record] });
    if (!response.ok) log("extension_logs answered", response.status);
  } catch (error) {
    log("extension_logs failed:", String(error));
  }
}

function handleCommand(command) {
  log("Received command:", JSON.stringify(command));
  // Later versions act on the commands; for now each one is acknowledged in the program's log.
  return report("info", "Received command: " + command.method, command);
}

// --- The poll loop ----------------------------------------------------------------------------

async function pollForever() {
  let retry = RETRY_FIRST_MS;
  const failed = async (what, error) => {
    log(what, String(error));
    await sleep(retry);
    retry = Math.min(retry * 2, RETRY_MAX_MS);
  };
  for (;;) {
    if (!token) {
      try {
        token = await requestToken();
      } catch (error) {
        await failed("Cannot get the message token:", error);
        continue;
      }
    }
    let response;
    try {
      response = await post("check");
    } catch (error) {
      await failed("check failed:", error);
      continue;
    }
    if (response.status === 403) {
      // A stale token (the program restarted) or none: fetch the current one.
      token = null;
      await failed("check refused:", response.status);
      continue;
    }
    if (!response.ok) {
      await failed("check answered:", response.status);
      continue;
    }
    retry = RETRY_FIRST_MS;
    let body;
    try {
      body = await response.json();
    } catch (error) {
      await failed("check reply is not JSON:", error);
      continue;
    }
    const message = body && body.message;
    if (message && typeof message.method === "string") {
      await handleCommand(message);
      continue;  // more commands may be waiting
    }
    await sleep(POLL_PAUSE_MS);
  }
}

let started = false;

async function start() {
  if (started) return;
  started = true;
  instance = await instanceId();
  endpoint = `http://127.0.0.1:${await loopbackPort()}/`;
  log("Orvanta extension", VERSION, "instance", instance, "polling", endpoint);
  openNativePort();
  pollForever();
}

chrome.runtime.onInstalled.addListener(() => start());
chrome.runtime.onStartup.addListener(() => start());
start();
