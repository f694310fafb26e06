// The built page served from loopback, opened in Debian's Chromium. Used by
// the view tests; the page is built with the scripted server as its default.
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { createServer, type Server } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve } from 'node:path';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { build } from 'vite';
import { afterAll, afterEach, beforeAll } from 'vitest';

export const UI_DIR = resolve(__dirname, '..');
export const CHROMIUM = process.env.VELANTO_CHROMIUM ?? '/usr/bin/chromium';

export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

export interface ServedPage {
  url: string;
  close(): Promise<void>;
}

/** Builds the page with `serverUrl` as its default server and serves it. */
export async function buildAndServePage(serverUrl: string): Promise<ServedPage> {
  const outDir = await mkdtemp(join(tmpdir(), 'velanto-page-'));
  const before = process.env.VITE_DEFAULT_SERVER_URL;
  process.env.VITE_DEFAULT_SERVER_URL = serverUrl;
  try {
    await build({
      configFile: join(UI_DIR, 'vite.config.ts'),
      root: UI_DIR,
      logLevel: 'silent',
      build: { outDir, emptyOutDir: true },
    });
  } finally {
    if (before === undefined) delete process.env.VITE_DEFAULT_SERVER_URL;
    else process.env.VITE_DEFAULT_SERVER_URL = before;
  }
  const server: Server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname));
    const file = join(outDir, path === '/' ? 'index.html' : path);
    if (!file.startsWith(outDir)) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  const port = (server.address() as { port: number }).port;
  return {
    url: `http://127.0.0.1:${port}/`,
    close: async () => {
      await new Promise<void>((ok) => server.close(() => ok()));
      await rm(outDir, { recursive: true, force: true });
    },
  };
}

export interface Browser {
  context: BrowserContext;
  close(): Promise<void>;
}

/** Chromium with a fresh profile of its own. */
export async function launchChromium(): Promise<Browser> {
  const profile = await mkdtemp(join(tmpdir(), 'velanto-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 540, height: 720 },
  });
  return {
    context,
    close: async () => {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

/**
 * A stand-in for the desktop shell's bridge object, injected before the page
 * runs: commands answer from `answers`, events can be fired from the test and
 * every call is recorded in `window.__shellCalls`.
 */
export function fakeShellScript(answers: Record<string, unknown>): string {
  return `(() => {
    const answers = ${JSON.stringify(answers)};
    const listeners = new Map();
    let next = 1;
    window.__shellCalls = [];
    window.__fire = (event, payload) => {
      for (const [id, l] of listeners) if (l.event === event) l.handler({ event, payload });
    };
    window.__VELANTO_SHELL__ = {
      invoke: async (name, args) => {
        window.__shellCalls.push(['invoke', name, args]);
        if (!(name in answers)) return null;
        return answers[name];
      },
      listen: async (event, handler) => {
        const id = next++;
        listeners.set(id, { event, handler });
        window.__shellCalls.push(['listen', event]);
        return id;
      },
      unlisten: async (event, id) => { listeners.delete(id); },
      emit: async (event, payload) => { window.__shellCalls.push(['emit', event, payload]); },
      openUrl: async (url) => { window.__shellCalls.push(['openUrl', url]); },
    };
  })();`;
}

/**
 * For a whole test file: one scripted support server, the page built with it
 * as the default server, and Chromium. Pages a test opens close after it.
 */
export function servedPageSuite<S extends { url: string; close(): Promise<void> }>(startServer: () => Promise<S>) {
  let server: S | undefined;
  let served: ServedPage | undefined;
  let browser: Browser | undefined;
  const open: Page[] = [];
  beforeAll(async () => {
    server = await startServer();
    served = await buildAndServePage(server.url);
    browser = await launchChromium();
  }, 120_000);
  afterAll(async () => {
    await browser?.close();
    await served?.close();
    await server?.close();
  });
  afterEach(async () => {
    for (const p of open.splice(0)) await p.close();
  });
  return {
    get server(): S {
      return server as S;
    },
    async openPage(query = ''): Promise<Page> {
      const p = await (browser as Browser).context.newPage();
      open.push(p);
      await p.goto((served as ServedPage).url + query);
      return p;
    },
  };
}
