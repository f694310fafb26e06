// Runs a test script again inside a network namespace of its own with only
// loopback up, so the scripted server on the built-in default address is the
// only thing the program can reach and nothing leaves the namespace.
import { spawnSync } from 'node:child_process';

export const SKIP = 77;

/**
 * Runs `node <nodeFlags> <script> --inside <args>` in a fresh namespace and
 * answers its exit status; SKIP when namespaces cannot be had here.
 */
export function runInsideNamespace(tag, script, nodeFlags, args) {
  if (typeof process.getuid === 'function' && process.getuid() !== 0) {
    console.log('skipped: a private network namespace needs root');
    return SKIP;
  }
  if (spawnSync('ip', ['-V']).status !== 0) {
    console.log('skipped: the ip tool is missing');
    return SKIP;
  }
  const ns = `velanto-${tag}-${process.pid}`;
  const ip = (...a) => spawnSync('ip', a, { stdio: 'inherit' }).status === 0;
  if (!ip('netns', 'add', ns)) {
    console.log('skipped: cannot create a network namespace here');
    return SKIP;
  }
  try {
    if (!ip('netns', 'exec', ns, 'ip', 'link', 'set', 'lo', 'up')) return 1;
    return spawnSync('ip', ['netns', 'exec', ns, process.execPath, ...nodeFlags, script, '--inside', ...args], {
      stdio: 'inherit',
    }).status ?? 1;
  } finally {
    ip('netns', 'del', ns);
  }
}
