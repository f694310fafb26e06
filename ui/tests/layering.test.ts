// The page's rooms and which way their imports may point: no circle anywhere;
// the protocol stands alone; the console speaks only the protocol, never the
// agent's bridge, session or views; the session client never imports the
// extensions that plug into it.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';

const SRC = path.resolve(__dirname, '../src');

function modules(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const p = path.join(dir, name);
    if (statSync(p).isDirectory()) return modules(p);
    return /\.tsx?$/.test(name) ? [p] : [];
  });
}

function resolveImport(from: string, spec: string): string | null {
  const base = path.resolve(path.dirname(from), spec);
  for (const candidate of [base, `${base}.ts`, `${base}.tsx`, path.join(base, 'index.ts')]) {
    try {
      if (statSync(candidate).isFile() && /\.tsx?$/.test(candidate)) return candidate;
    } catch {
      // Not this one.
    }
  }
  return null;
}

/** Module → the modules it imports or re-exports, type-only imports included. */
function importGraph(): Map<string, string[]> {
  const graph = new Map<string, string[]>();
  for (const file of modules(SRC)) {
    const text = readFileSync(file, 'utf8');
    const targets = [...text.matchAll(/(?:^|\n)\s*(?:import|export)[^'";]*?from\s+['"](\.[^'"]+)['"]/g)]
      .map((m) => resolveImport(file, m[1]))
      .filter((t): t is string => t !== null);
    graph.set(path.relative(SRC, file), targets.map((t) => path.relative(SRC, t)));
  }
  return graph;
}

function cycles(graph: Map<string, string[]>): string[] {
  const found: string[] = [];
  const state = new Map<string, 'open' | 'done'>();
  const stack: string[] = [];
  const visit = (node: string) => {
    state.set(node, 'open');
    stack.push(node);
    for (const next of graph.get(node) ?? []) {
      if (state.get(next) === 'open') found.push([...stack.slice(stack.indexOf(next)), next].join(' → '));
      else if (!state.has(next)) visit(next);
    }
    stack.pop();
    state.set(node, 'done');
  };
  for (const node of graph.keys()) if (!state.has(node)) visit(node);
  return found;
}

const room = (module: string) => module.split(path.sep)[0];

describe('page layering', () => {
  const graph = importGraph();
  const arrows = [...graph].flatMap(([from, targets]) => targets.map((to) => ({ from, to })));

  it('sees the modules it is meant to judge', () => {
    expect(graph.get(path.join('session', 'agentSession.ts'))).toContain(path.join('protocol', 'signaling.ts'));
  });

  it('has no import circle', () => {
    expect(cycles(graph)).toEqual([]);
  });

  it.each([
    ['protocol', ['protocol']],
    ['console', ['console', 'protocol', 'i18n']],
  ])('%s imports only from %j', (from, allowed) => {
    const outside = arrows.filter((a) => room(a.from) === from && !allowed.includes(room(a.to)));
    expect(outside).toEqual([]);
  });

  it('the session client imports no extension', () => {
    const own = graph.get(path.join('session', 'agentSession.ts')) ?? [];
    expect(own.filter((m) => /mediaExtensions|streaming|controlChannel|botRequests|environment/.test(m))).toEqual([]);
  });
});
