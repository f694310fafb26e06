// The console's answer chooses the codec the agent sends with: in headless
// Chromium, an offer ranked as the agent ranks it (VP9 first) is answered
// with the console's preferred codec first, and the offer itself is left as
// it was. The e2e run checks the codec actually received.
import { type Browser, type Page, chromium } from 'playwright-core';
import { build } from 'esbuild';
import { resolve } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { PREFERRED_VIDEO_CODEC, preferCodec } from '../src/console/codecChoice';

let browser: Browser;
let page: Page;

beforeAll(async () => {
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
  page = await browser.newPage();
  const bundled = await build({
    entryPoints: [resolve(__dirname, '../src/console/codecChoice.ts'), resolve(__dirname, '../src/session/streaming.ts')],
    bundle: true,
    write: false,
    format: 'iife',
    outdir: 'out',
    logLevel: 'silent',
    globalName: '__mod',
  });
  // Two entry points: expose each bundle under its own name.
  const [choice, streaming] = bundled.outputFiles.map((f) => f.text);
  await page.addScriptTag({ content: `${choice};window.__choice=__mod;` });
  await page.addScriptTag({ content: `${streaming};window.__streaming=__mod;` });
}, 60_000);

afterAll(async () => {
  await browser?.close();
});

/** The codec names of the m=video line, in the order the description lists them. */
function videoCodecOrder(sdp: string): string[] {
  const lines = sdp.split(/\r?\n/);
  const m = lines.find((l) => l.startsWith('m=video'));
  if (!m) return [];
  const names = new Map<string, string>();
  for (const l of lines) {
    const r = /^a=rtpmap:(\d+) ([^/]+)\//.exec(l);
    if (r) names.set(r[1], r[2].toUpperCase());
  }
  return m.split(' ').slice(3).map((pt) => names.get(pt) ?? pt);
}

describe('codec choice in the answer', () => {
  it('puts the chosen codec first and keeps the others in order', () => {
    const caps = [{ mimeType: 'video/VP9' }, { mimeType: 'video/H264' }, { mimeType: 'video/vp8' }, { mimeType: 'video/rtx' }];
    expect(preferCodec(caps, 'video/VP8').map((c) => c.mimeType)).toEqual(['video/vp8', 'video/VP9', 'video/H264', 'video/rtx']);
    expect(preferCodec(caps, 'video/AV1')).toEqual(caps);
  });

  it("answers the agent's VP9-first offer with the preferred codec first, the offer unchanged", async () => {
    const result = await page.evaluate(async () => {
      const w = window as any;
      const canvas = document.createElement('canvas');
      canvas.getContext('2d');
      const stream = canvas.captureStream(15);
      const agent = new RTCPeerConnection();
      const t = agent.addTransceiver(stream.getVideoTracks()[0], { direction: 'sendonly', streams: [stream] });
      w.__streaming.applyCodecPreferences(t, () => RTCRtpSender.getCapabilities('video')!.codecs);
      const offer = await agent.createOffer();
      const technician = new RTCPeerConnection();
      await technician.setRemoteDescription(offer);
      w.__choice.preferVideoCodec(technician, w.__choice.receiverVideoCapabilities);
      const answer = await technician.createAnswer();
      agent.close();
      technician.close();
      return { offer: offer.sdp!, answer: answer.sdp! };
    });
    expect(videoCodecOrder(result.offer)[0]).toBe('VP9');
    const answered = videoCodecOrder(result.answer);
    expect(answered[0]).toBe(PREFERRED_VIDEO_CODEC.split('/')[1].toUpperCase());
    expect(answered).toContain('VP9');
  });
});
