// The technician console as the end-to-end drivers use it in headless
// Chromium: hooks put into its page before its own script runs, and the steps
// a technician takes (log in and join, take control, click, type).
import { waitFor } from './lib.mjs';

// Hooks put into the console page before its own script runs: they only
// record the console's socket, peer connection and data channels, so the test
// can watch what it receives and send forged envelopes on its channel.
export const CONSOLE_HOOKS = `
(() => {
  const rec = (window.__e2e = { pcs: [], channels: [], sockets: [], received: [], sent: [], keys: [] });
  const PC = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends PC {
    constructor(...args) {
      super(...args);
      rec.pcs.push(this);
      this.addEventListener('datachannel', (e) => rec.channels.push(e.channel));
    }
  };
  const WS = window.WebSocket;
  window.WebSocket = class extends WS {
    constructor(...args) {
      super(...args);
      rec.sockets.push(this);
      this.addEventListener('message', (e) => {
        try { rec.received.push(JSON.parse(e.data)); } catch {}
      });
    }
    send(data) {
      try { rec.sent.push(JSON.parse(data)); } catch {}
      return super.send(data);
    }
  };
  // The console's control key, kept so the test can seal envelopes the agent
  // must take as the console's own.
  const deriveKey = crypto.subtle.deriveKey.bind(crypto.subtle);
  crypto.subtle.deriveKey = async (...args) => {
    const key = await deriveKey(...args);
    rec.keys.push(key);
    return key;
  };
  window.__e2eSeal = async (command) => {
    const iv = crypto.getRandomValues(new Uint8Array(12));
    const plain = new TextEncoder().encode(JSON.stringify(command));
    const ct = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, rec.keys[rec.keys.length - 1], plain));
    const b64 = (u) => btoa(String.fromCharCode(...u));
    return JSON.stringify({ v: 1, iv: b64(iv), ct: b64(ct) });
  };
  const video = () => window.__e2eVideoOverride ?? [...document.querySelectorAll('video')].find((v) => v.videoWidth > 0);
  window.__e2eVideoSize = () => { const v = video(); return v ? [v.videoWidth, v.videoHeight] : null; };
  window.__e2eSample = (points) => {
    const v = video();
    if (!v) return null;
    const c = document.createElement('canvas');
    c.width = v.videoWidth; c.height = v.videoHeight;
    const g = c.getContext('2d', { willReadFrequently: true });
    g.drawImage(v, 0, 0);
    return points.map(([x, y]) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3)));
  };
  // Resolves with the wall-clock time of the first video frame whose pixel at x,y is near rgb.
  window.__e2eWatch = (x, y, rgb, tol, ms) => new Promise((resolve) => {
    const v = video();
    const c = document.createElement('canvas'); c.width = 1; c.height = 1;
    const g = c.getContext('2d', { willReadFrequently: true });
    const end = performance.now() + ms;
    const step = () => {
      g.drawImage(v, x, y, 1, 1, 0, 0, 1, 1);
      const d = g.getImageData(0, 0, 1, 1).data;
      if (Math.abs(d[0] - rgb[0]) <= tol && Math.abs(d[1] - rgb[1]) <= tol && Math.abs(d[2] - rgb[2]) <= tol) {
        resolve(performance.timeOrigin + performance.now());
      } else if (performance.now() > end) resolve(null);
      else v.requestVideoFrameCallback(step);
    };
    v.requestVideoFrameCallback(step);
  });
  window.__e2eCountFrames = (ms) => new Promise((resolve) => {
    const v = video();
    let first = null, last = null;
    const step = (now, meta) => {
      if (first === null) first = meta;
      last = meta;
      if (meta.mediaTime !== undefined && now - startedAt < ms) v.requestVideoFrameCallback(step);
      else resolve({ frames: last.presentedFrames - first.presentedFrames, seconds: (last.expectedDisplayTime - first.expectedDisplayTime) / 1000 });
    };
    const startedAt = performance.now();
    v.requestVideoFrameCallback(step);
  });
})();
`;

/** Logs in with `token` (and, for the team's shared token, a typed `name`) and enters the code. */
export async function consoleJoinWith(page, code, token, name = undefined) {
  const login = page.locator('[data-testid=login]');
  await login.locator('input[name=token]').fill(token);
  if (name !== undefined) await login.locator('input[name=name]').fill(name);
  await login.locator('button[type=submit]').click();
  const join = page.locator('[data-testid=join]');
  // As a technician might type it: lower case, with the hyphen.
  await join.locator('input[name=code]').fill(code.toLowerCase());
  await join.locator('button[type=submit]').click();
}

/** Takes control in the console once its encrypted channel is ready. */
export async function consoleTakeControl(page) {
  const take = page.locator('[data-testid=viewer] .viewer-actions .btn-primary');
  await waitFor(() => take.isEnabled(), 15000, "the console's control button");
  await take.click();
}

/** Clicks the remote screen at screen coordinates through the console's video view. */
export async function consoleClick(page, sx, sy) {
  const video = page.locator('video').first();
  const box = await video.boundingBox();
  const [vw, vh] = await page.evaluate(() => window.__e2eVideoSize());
  // The video is letterboxed inside its box (object-fit: contain).
  const scale = Math.min(box.width / vw, box.height / vh);
  const ox = box.x + (box.width - vw * scale) / 2;
  const oy = box.y + (box.height - vh * scale) / 2;
  await page.mouse.click(ox + (sx + 0.5) * scale, oy + (sy + 0.5) * scale);
}

export async function consoleType(page, text) {
  await page.keyboard.type(text, { delay: 40 });
}
