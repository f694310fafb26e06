// Small helpers of the end-to-end driver: bounded waits, child processes whose
// output is read line by line, and a raw DevTools-protocol client.
import { spawn } from 'node:child_process';
import { setTimeout as delay } from 'node:timers/promises';

export const sleep = (ms) => delay(ms);

export function log(...args) {
  const t = new Date().toISOString().slice(11, 23);
  console.log(`[e2e ${t}]`, ...args);
}

export async function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
  });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

/** Polls `probe` until it returns a truthy value; fails after `ms`, or at once on a `fatal` error. */
export async function waitFor(probe, ms, what, every = 100) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (error) {
      if (error?.fatal) throw error;
      last = error;
    }
    if (Date.now() > end) throw new Error(`timed out after ${ms} ms: ${what} (last: ${describe(last)})`);
    await sleep(every);
  }
}

function describe(value) {
  if (value instanceof Error) return value.message;
  try {
    return JSON.stringify(value)?.slice(0, 300);
  } catch {
    return String(value);
  }
}

export class Proc {
  constructor(name, command, args, options = {}) {
    this.name = name;
    this.lines = [];
    this.waiters = [];
    this.exited = null;
    this.child = spawn(command, args, { stdio: ['pipe', 'pipe', 'pipe'], ...options });
    const take = (stream, tag) => {
      let rest = '';
      stream.setEncoding('utf8');
      stream.on('data', (chunk) => {
        rest += chunk;
        let nl;
        while ((nl = rest.indexOf('\n')) >= 0) {
          const line = rest.slice(0, nl);
          rest = rest.slice(nl + 1);
          this.lines.push({ tag, line, at: Date.now() });
          if (options.echo) log(`${name}${tag === 'err' ? '!' : ''}: ${line}`);
          this.waiters = this.waiters.filter((w) => !w(line, tag));
        }
      });
    };
    take(this.child.stdout, 'out');
    take(this.child.stderr, 'err');
    this.exitPromise = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => {
        this.exited = { code, signal };
        resolve(this.exited);
      });
    });
  }

  /** Resolves with the first line from now on (or already seen after `from`) that matches. */
  waitLine(regex, ms, from = this.lines.length) {
    const seen = this.lines.slice(from).find((l) => regex.test(l.line));
    if (seen) return Promise.resolve(seen.line);
    return withTimeout(
      new Promise((resolve) => {
        this.waiters.push((line) => {
          if (!regex.test(line)) return false;
          resolve(line);
          return true;
        });
      }),
      ms,
      `${this.name} printing ${regex}`,
    );
  }

  write(text) {
    this.child.stdin.write(text);
  }

  output() {
    return this.lines.map((l) => l.line).join('\n');
  }

  async stop() {
    if (this.exited) return;
    this.child.kill('SIGTERM');
    const done = await Promise.race([this.exitPromise, sleep(3000).then(() => null)]);
    if (!done) this.child.kill('SIGKILL');
  }
}

/** One DevTools target, over the WebSocket its /json/list entry names. */
export class Cdp {
  static async open(wsUrl) {
    const ws = new WebSocket(wsUrl);
    await withTimeout(
      new Promise((resolve, reject) => {
        ws.onopen = resolve;
        ws.onerror = () => reject(new Error(`cannot open ${wsUrl}`));
      }),
      5000,
      'DevTools socket',
    );
    return new Cdp(ws);
  }

  constructor(ws) {
    this.ws = ws;
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = new Set();
    ws.onmessage = (event) => {
      const msg = JSON.parse(event.data);
      if (msg.method) for (const listener of this.listeners) listener(msg.method, msg.params);
      const p = msg.id !== undefined ? this.pending.get(msg.id) : undefined;
      if (!p) return;
      this.pending.delete(msg.id);
      if (msg.error) p.reject(new Error(msg.error.message));
      else p.resolve(msg.result);
    };
  }

  send(method, params = {}, ms = 10000) {
    const id = this.nextId++;
    const result = new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
    this.ws.send(JSON.stringify({ id, method, params }));
    return withTimeout(result, ms, method);
  }

  /** Evaluates an expression in the page (promises awaited) and returns its value. */
  async evaluate(expression, ms = 10000) {
    const r = await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true }, ms);
    if (r.exceptionDetails) {
      throw new Error(`page threw: ${r.exceptionDetails.exception?.description ?? r.exceptionDetails.text}`);
    }
    return r.result.value;
  }

  close() {
    try {
      this.ws.close();
    } catch {
      // gone already
    }
  }
}

/** Colour distance, max over channels. */
export function colourDistance(a, b) {
  return Math.max(Math.abs(a[0] - b[0]), Math.abs(a[1] - b[1]), Math.abs(a[2] - b[2]));
}

export function median(values) {
  const s = [...values].sort((x, y) => x - y);
  return s.length ? s[Math.floor(s.length / 2)] : NaN;
}

export function fatal(message) {
  const error = new Error(message);
  error.fatal = true;
  return error;
}
