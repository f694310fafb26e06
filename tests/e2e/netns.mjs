// The network that run_e2e.sh makes is settled before any program starts in
// it: no address is still being checked (IPv6 duplicate detection), and none
// appears or changes for longer than such a check lasts. Chromium, and so the
// agent's web engine and the console's browser, takes a new address for a new
// network and fails every connection it is still making; the agent's
// registration, caught in its TLS handshake, failed that way.
import { spawnSync } from 'node:child_process';
import { log, sleep } from './lib.mjs';

// The kernel checks a new IPv6 address after a random delay of up to 1 s, for 1 s.
const WATCH_MS = 2500;

/** Each address of the namespace with its flags, lifetimes left out (they count down). */
function addresses() {
  const r = spawnSync('ip', ['-json', 'address', 'show'], { encoding: 'utf8', timeout: 5000 });
  if (r.status !== 0) throw new Error(`ip address show failed: ${r.stderr}`);
  return JSON.parse(r.stdout)
    .flatMap((link) =>
      (link.addr_info ?? []).map(({ valid_life_time: _v, preferred_life_time: _p, ...address }) =>
        JSON.stringify({ ifname: link.ifname, ...address }),
      ),
    )
    .sort();
}

function main() {
  const first = addresses();
  log(`addresses at the start: ${first.join(' ')}`);
  if (!first.some((a) => a.includes('"family":"inet"') && !a.includes('"ifname":"lo"'))) {
    throw new Error('the namespace has no IPv4 address of its own');
  }
  const pending = first.filter((a) => a.includes('"tentative":true'));
  if (pending.length > 0) throw new Error(`addresses still being checked when the run starts: ${pending.join(' ')}`);
  return first;
}

let status = 0;
try {
  const first = main();
  const end = Date.now() + WATCH_MS;
  while (Date.now() < end) {
    await sleep(100);
    const now = addresses();
    if (now.join('\n') !== first.join('\n')) {
      throw new Error(`the addresses changed during the run: ${first.join(' ')} became ${now.join(' ')}`);
    }
  }
  log('the namespace kept the same addresses throughout');
} catch (e) {
  status = 1;
  log(`FAILED: ${e.stack ?? e}`);
}
process.exit(status);
