// The browser's part of native messaging, over child processes: connectNative ports and
// one-shot sendNativeMessage, framed and limited as Chromium and Firefox do. 'chrome' style
// reports errors through runtime.lastError and callbacks, 'browser' style through
// promises and port.error.
import { spawn } from 'node:child_process';

import { MAX_FROM_HOST, MAX_TO_HOST } from '../kelvra-client.js';

export { MAX_FROM_HOST, MAX_TO_HOST };

function listeners() {
  const list = [];
  return {
    addListener: (f) => list.push(f),
    removeListener: (f) => {
      const i = list.indexOf(f);
      if (i >= 0) list.splice(i, 1);
    },
    list,
  };
}

function frame(message) {
  const body = Buffer.from(JSON.stringify(message), 'utf8');
  const head = Buffer.alloc(4);
  head.writeUInt32LE(body.length, 0);
  return { head, body };
}

// Every host process started, so that a test run can end the ones a timeout left behind.
const children = new Set();

export function killAllHosts() {
  for (const child of children) child.kill('SIGKILL');
  children.clear();
}

// One host process; calls onFrame(object) per frame and onEnd(errorText) once, with the
// browser's words for what ended it.
function startHost(entry, texts, onFrame, onEnd) {
  const child = spawn(entry.path, [], { env: { ...process.env, ...(entry.env ?? {}) }, stdio: ['pipe', 'pipe', 'pipe'] });
  children.add(child);
  child.on('exit', () => children.delete(child));
  let buffered = Buffer.alloc(0);
  let ended = false;
  const end = (text) => {
    if (ended) return;
    ended = true;
    try {
      child.kill('SIGKILL');
    } catch {
      // already gone
    }
    onEnd(text);
  };
  child.stderr.on('data', (d) => entry.stderr?.(d));
  child.stdin.on('error', () => {});
  child.on('error', (e) => end(`Failed to start native messaging host: ${e.message}`));
  child.stdout.on('data', (data) => {
    buffered = buffered.length ? Buffer.concat([buffered, data]) : data;
    while (!ended && buffered.length >= 4) {
      const length = buffered.readUInt32LE(0);
      if (length > MAX_FROM_HOST) {
        entry.onRefused?.(length);
        end(texts.tooLarge(length));
        return;
      }
      if (buffered.length < 4 + length) break;
      const body = buffered.subarray(4, 4 + length).toString('utf8');
      buffered = buffered.subarray(4 + length);
      let message;
      try {
        message = JSON.parse(body);
      } catch {
        end(texts.garbled);
        return;
      }
      onFrame(message);
    }
  });
  child.on('close', () => end(texts.exited));
  return {
    write(message) {
      const { head, body } = frame(message);
      if (body.length > MAX_TO_HOST) return false;
      child.stdin.write(head);
      child.stdin.write(body);
      return true;
    },
    close() {
      child.stdin.end();
      // The browser gives the host a moment to exit on its own, then ends it.
      setTimeout(() => end(''), 2000).unref();
    },
    child,
  };
}

// What each browser says (Chromium 156, Firefox ESR 153) when a host is not installed, is
// installed for other extensions only, exits (Firefox: no text on a port), or sends a
// message above the limit or one it cannot read.
const TEXTS = {
  chrome: {
    notFound: () => 'Specified native messaging host not found.',
    forbidden: () => 'Access to the specified native messaging host is forbidden.',
    exited: 'Native host has exited.',
    exitedOneShot: 'Native host has exited.',
    tooLarge: () => 'Error when communicating with the native messaging host.',
    garbled: 'Error when communicating with the native messaging host.',
  },
  browser: {
    notFound: (name) => `No such native application ${name}`,
    forbidden: (name) => `No such native application ${name}`,
    exited: '',
    exitedOneShot: 'An unexpected error occurred',
    tooLarge: (n) => `Native application tried to send a message of ${n} bytes, which exceeds the limit of ${MAX_FROM_HOST} bytes.`,
    garbled: 'An unexpected error occurred',
  },
};

// hosts: { name: { path, env } or { forbidden: true } }. Counts what it did in .stats for the tests.
export function fakeRuntime(hosts, { style = 'chrome' } = {}) {
  const texts = TEXTS[style];
  const stats = { ports: 0, oneShots: 0, refused: [], framesToHost: 0 };
  const runtime = { lastError: undefined, stats };

  const withLastError = (text, f) => {
    runtime.lastError = text ? { message: text } : undefined;
    try {
      f();
    } finally {
      runtime.lastError = undefined;
    }
  };
  const lookup = (name) => {
    const entry = hosts[name];
    return entry ? { ...entry, onRefused: (n) => stats.refused.push(n) } : null;
  };

  runtime.connectNative = (name) => {
    stats.ports++;
    const onMessage = listeners();
    const onDisconnect = listeners();
    const port = { name, onMessage, onDisconnect, error: null };
    let host = null;
    let open = true;
    const disconnect = (text) => {
      if (!open) return;
      open = false;
      if (style === 'browser') {
        port.error = text ? { message: text } : null;
        for (const f of onDisconnect.list.slice()) f(port);
      } else {
        withLastError(text, () => {
          for (const f of onDisconnect.list.slice()) f(port);
        });
      }
    };
    const entry = lookup(name);
    // Listeners are added after connectNative returns; the browser reports asynchronously.
    if (!entry || entry.forbidden) setTimeout(() => disconnect((entry ? texts.forbidden : texts.notFound)(name)), 0);
    else
      host = startHost(entry, texts, (m) => open && setTimeout(() => open && onMessage.list.slice().forEach((f) => f(m, port)), 0),
        (text) => setTimeout(() => disconnect(text), 0));
    port.postMessage = (message) => {
      if (!open) throw new Error('Attempting to use a disconnected port object');
      stats.framesToHost++;
      if (host && !host.write(message)) setTimeout(() => disconnect('Message to native host exceeds the limit.'), 0);
    };
    port.disconnect = () => {
      open = false;
      host?.close();
    };
    return port;
  };

  const oneShot = (name, message) =>
    new Promise((resolve, reject) => {
      stats.oneShots++;
      const entry = lookup(name);
      if (!entry || entry.forbidden) return reject(new Error((entry ? texts.forbidden : texts.notFound)(name)));
      let done = false;
      const host = startHost(entry, { ...texts, exited: texts.exitedOneShot }, (m) => {
        if (done) return;
        done = true;
        host.close();
        resolve(m);
      }, (text) => {
        if (done) return;
        done = true;
        reject(new Error(text));
      });
      stats.framesToHost++;
      if (!host.write(message)) {
        done = true;
        host.close();
        reject(new Error('Message to native host exceeds the limit.'));
      }
    });

  runtime.sendNativeMessage = (name, message, callback) => {
    const p = oneShot(name, message);
    if (style === 'browser' || !callback) return p;
    p.then((r) => withLastError('', () => callback(r)), (e) => withLastError(e.message, () => callback(undefined)));
    return undefined;
  };
  return runtime;
}
