import { readFileSync } from 'node:fs';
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

  it('es-VE holds the agent texts and the console group, in order', () => {
    expect(es.size).toBe(258);
    expect(Object.keys(esVE)).toEqual(['meta', 'brand', 'common', 'sessionStates', 'agent', 'console', 'errors']);
    const agent = esVE.agent as Node;
    expect(Object.keys(agent).filter((k) => typeof agent[k] !== 'string')).toEqual([
      'connectionStatus', 'consent', 'consentIdentity', 'indicator', 'permissions', 'windowsUac', 'tray', 'messages', 'desktopAccess', 'inCharge',
    ]);
    expect(Object.keys(agent).slice(0, 10).every((k) => typeof agent[k] === 'string')).toBe(true);
    const consoleGroup = leaves(esVE.console as Node, 'console');
    expect(consoleGroup.size).toBe(108);
    const sizeOf = (prefix: string) =>
      [...consoleGroup.keys()].filter((k) => k.startsWith(prefix + '.') && k.split('.').length === prefix.split('.').length + 1).length;
    expect([sizeOf('console.login'), sizeOf('console.header'), sizeOf('console.join'), sizeOf('console.viewer'),
      sizeOf('console.audit'), sizeOf('console.audit.actions')]).toEqual([8, 2, 11, 29, 11, 13]);
    const actions = ((esVE.console as Node).audit as Node).actions as Node;
    for (const id of Object.keys(actions)) expect(id).toMatch(/^[a-z]+(_[a-z]+)*$/);
  });

  it('the en stub defines 61 texts, all known to es-VE, and no agent group', () => {
    expect(stub.size).toBe(61);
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
