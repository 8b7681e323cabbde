// The extension's two channels to the Orvanta program.
//
//  - a native-messaging port to pipe_proxy ("com.orvanta.native"), kept open for the life of the
//    service worker (an open port also keeps the worker from being stopped when idle); its only
//    request is {"method": "get_token"}, answered with the current message token;
//  - HTTP POST to the program's loopback server, form field "json" holding the message and the
//    token in the Message-token header. A 403 means the token has changed (the program restarted)
//    or is missing, so the token is fetched again.
//
// The instance id is random, made once and kept in chrome.storage.local, so the program
// recognises the same extension across worker restarts.

export const NATIVE_HOST = "com.orvanta.native";
export const VERSION = chrome.runtime.getManifest().version;
const LOOPBACK_PORT = 4211;
// Present only in copies of the extension made by the end-to-end tests:
// {"loopback_port": <port>} moves the program's loopback server off 4211.
const TEST_CONFIG_FILE = "test_config.json";
const TOKEN_TIMEOUT_MS = 10000;
const RECONNECT_MS = 5000;

export function log(...args) {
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

export function openNativePort() {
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
    setTimeout(openNativePort, RECONNECT_MS);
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
let tokenRequest = null;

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

export async function connect() {
  instance = await instanceId();
  endpoint = `http://127.0.0.1:${await loopbackPort()}/`;
  log("Orvanta extension", VERSION, "instance", instance, "polling", endpoint);
  openNativePort();
}

export function hasToken() {
  return Boolean(token);
}

export function currentToken() {
  return token;
}

export function forgetToken() {
  token = null;
}

// Gets the token through pipe_proxy once for every caller waiting at the same time.
export async function ensureToken() {
  if (token) return token;
  if (!tokenRequest) {
    tokenRequest = requestToken().finally(() => {
      tokenRequest = null;
    });
  }
  token = await tokenRequest;
  return token;
}

// Posts one message; resolves to the fetch Response.
export function post(method, fields = {}) {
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

// Posts one message with files as multipart form data (field "json" and one file part per
// entry of `files`: a Blob, sent as <name>.json.gz, or {blob, filename}), with the token;
// resolves to the reply's `message`.
export async function postForm(method, fields, files) {
  await ensureToken();
  const form = new FormData();
  form.append("json", JSON.stringify({ ...fields, method, instance, version: VERSION }));
  for (const [name, part] of Object.entries(files)) {
    if (part instanceof Blob) form.append(name, part, name + ".json.gz");
    else form.append(name, part.blob, part.filename);
  }
  const response = await fetch(endpoint, {
    method: "POST",
    headers: { "Message-token": token },
    body: form,
    cache: "no-store",
    credentials: "omit",
  });
  if (!response.ok) throw new Error(method + " answered " + response.status);
  const body = await response.json();
  return body && body.message !== undefined ? body.message : null;
}

// Posts one message with the token, fetching a new token once when the program refuses the old
// one; resolves to the reply's `message` (null when there is none). Throws when the program
// cannot be reached or answers with an error status.
export async function send(method, fields = {}) {
  for (let attempt = 0; attempt < 2; ++attempt) {
    await ensureToken();
    const response = await post(method, fields);
    if (response.status === 403 && attempt === 0) {
      forgetToken();
      continue;
    }
    if (!response.ok) throw new Error(method + " answered " + response.status);
    const body = await response.json();
    return body && body.message !== undefined ? body.message : null;
  }
  throw new Error(method + " refused");
}
