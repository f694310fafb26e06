import { readdirSync, readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { catalogue, DEFAULT_LOCALE, locales, translate } from '../src/i18n/translate';
import esVE from '../src/i18n/es-VE.json';
import en from '../src/i18n/en.json';

type Node = { [k: string]: string | Node };

function leaves(node: Node, prefix = ''): Map<string, string> {
  const out = new Map<string, string>();
  for (const [name, value] of Object.entries(node)) {
    const key = prefix ? `${prefix}.${name}` : name;
    if (typeof value === 'string') out.set(key, value);
    else for (const [k, v] of leaves(value, key)) out.set(k, v);
  }
  return out;
}

describe('translate', () => {
  it.each([
    ['agent.codeExpiresIn', { minutes: '04', seconds: '59' }, undefined, 'Vence en 04:59'],
    ['agent.codeExpiresIn', { minutes: '04' }, undefined, 'Vence en 04:{seconds}'],
    ['agent.codeExpiresIn', undefined, undefined, 'Vence en {minutes}:{seconds}'],
    ['agent.codeExpiresIn', { minutes: 0, seconds: '' }, undefined, 'Vence en 0:'],
    ['agent.indicator.controlledBy', { actorName: 'Ana {x}' }, undefined, 'Conectado con: Ana {x}'],
    ['errors.sensitiveRedacted', { count: 12 }, 'en', 'sensitive text, 12 characters'],
    // en stub lacks the agent group: es-VE answers
    ['agent.windowTitle', undefined, 'en', 'Soporte de Velanto'],
    ['common.copy', undefined, 'en', 'Copy'],
    ['common.copy', undefined, 'fr', 'Copiar'],
    ['common.copy', undefined, 'toString', 'Copiar'],
    ['common.copy', undefined, undefined, 'Copiar'],
    // groups, missing keys and empty segments fall back to the key
    ['agent.consent', undefined, undefined, 'agent.consent'],
    ['agent.consent.nope', undefined, undefined, 'agent.consent.nope'],
    ['errors.', undefined, undefined, 'errors.'],
    ['', undefined, undefined, ''],
    ['common.copy.more', undefined, undefined, 'common.copy.more'],
    ['constructor', undefined, undefined, 'constructor'],
    ['__proto__.toString', undefined, undefined, '__proto__.toString'],
    // substitution also applies to a key that fell back to itself
    ['missing.{name}', { name: 'x' }, undefined, 'missing.x'],
    // only [A-Za-z0-9_] names are placeholders
    ['a {bad-name} {bad name} {ok_1}', { 'bad-name': 'X', 'bad name': 'Y', ok_1: 'Z' }, undefined, 'a {bad-name} {bad name} Z'],
    ['{n}{n}{m}', { n: 1 }, undefined, '11{m}'],
  ] as const)('%s %j %s → %s', (key, values, locale, expected) => {
    expect(translate(key, values as Record<string, unknown> | undefined, locale)).toBe(expected);
  });
});

describe('catalogue documents', () => {
  const es = leaves(esVE as Node);
  const stub = leaves(en as Node);

  it('es-VE keeps its groups in order', () => {
    expect(Object.keys(esVE)).toEqual(['meta', 'brand', 'common', 'sessionStates', 'agent', 'console', 'errors']);
    const agent = esVE.agent as Node;
    expect(Object.keys(agent).filter((k) => typeof agent[k] !== 'string')).toEqual([
      'connectionStatus', 'consent', 'consentIdentity', 'indicator', 'permissions', 'windowsUac', 'tray', 'messages', 'desktopAccess', 'inCharge',
    ]);
    expect(Object.keys(agent).slice(0, 10).every((k) => typeof agent[k] === 'string')).toBe(true);
    const actions = ((esVE.console as Node).audit as Node).actions as Node;
    for (const id of Object.keys(actions)) expect(id).toMatch(/^[a-z]+(_[a-z]+)*$/);
  });

  it('holds every key the page and the console read', () => {
    // Every string literal shaped like a catalogue key, in every source file:
    // the calls pass them directly or through a variable or a state field.
    const srcDir = new URL('../src/', import.meta.url);
    const files = (readdirSync(srcDir, { recursive: true }) as string[])
      .filter((f) => /\.tsx?$/.test(f) && !f.replaceAll('\\', '/').startsWith('i18n/'));
    const shaped = /(['"`])((?:meta|brand|common|sessionStates|agent|console|errors)\.[A-Za-z0-9_.${}]+)\1/g;
    const fixed = new Set<string>();
    const templated = new Set<string>();
    for (const file of files) {
      const text = readFileSync(new URL(file, srcDir), 'utf8');
      for (const m of text.matchAll(shaped)) {
        if (m[2].includes('${')) templated.add(m[2]);
        else fixed.add(m[2]);
      }
    }
    // the scan reaches both the page and the console
    expect(fixed).toContain('agent.consent.allowButton');
    expect(fixed).toContain('console.viewer.endSession');
    expect([...fixed].filter((key) => !es.has(key))).toEqual([]);
    // a key built at run time: its fixed part names a group of texts
    expect(templated.size).toBeGreaterThan(0);
    for (const key of templated) {
      const group = key.slice(0, key.indexOf('${')).replace(/\.$/, '');
      expect([...es.keys()].some((k) => k.startsWith(group + '.')), key).toBe(true);
    }
    // each connection state the page can show has its text
    const types = readFileSync(new URL('session/types.ts', srcDir), 'utf8');
    const states = /export type ConnectionState = ([^;]+);/.exec(types)?.[1].match(/'[^']+'/g) ?? [];
    expect(states.length).toBeGreaterThan(0);
    for (const state of states) expect(es.has(`agent.connectionStatus.${state.slice(1, -1)}`), state).toBe(true);
  });

  it('the en stub defines only texts known to es-VE, and no agent group', () => {
    expect(Object.keys(en)).toEqual(['meta', 'brand', 'common', 'sessionStates', 'console', 'errors']);
    for (const key of stub.keys()) expect(es.has(key), key).toBe(true);
    expect(stub.get('meta.locale')).toBe('en');
    expect(stub.get('brand.websiteUrl')).toBe(es.get('brand.websiteUrl'));
  });

  it('placeholders are only the ones the texts are filled with', () => {
    const names = new Set<string>();
    for (const text of es.values()) for (const m of text.matchAll(/\{([a-zA-Z0-9_]+)\}/g)) names.add(m[1]);
    expect([...names].sort()).toEqual(
      ['actorName', 'characters', 'codec', 'count', 'fps', 'height', 'host', 'limit', 'mbps', 'minutes', 'name', 'scope', 'seconds', 'team', 'width'].sort(),
    );
    // texts are stored as characters, never as escapes
    const raw = readFileSync(new URL('../src/i18n/es-VE.json', import.meta.url), 'utf8');
    expect(raw).not.toMatch(/\\u[0-9a-fA-F]{4}/);
    expect(raw).toContain('«Permitir»');
  });

  it('the locale table maps es-VE to the shared document and defaults to it', () => {
    expect(DEFAULT_LOCALE).toBe('es-VE');
    expect(locales['es-VE']).toBe(catalogue);
    expect(Object.keys(locales).sort()).toEqual(['en', 'es-VE']);
    expect(es.get('brand.websiteUrl')).toBe(`https://${es.get('brand.website')}`);
  });
});
