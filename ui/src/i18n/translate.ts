// The page's catalogue lookup. The es-VE document is the same file the native
// host embeds, so the two halves can never disagree on a text.
import esVE from './es-VE.json';
import en from './en.json';

export type CatalogueNode = { readonly [member: string]: string | CatalogueNode };
export type StringCatalogue = CatalogueNode;

export const DEFAULT_LOCALE = 'es-VE';

export const catalogue: StringCatalogue = esVE as StringCatalogue;

export const locales: Readonly<Record<string, StringCatalogue>> = Object.freeze({
  'es-VE': catalogue,
  en: en as StringCatalogue,
});

export type TranslateValues = Readonly<Record<string, unknown>>;

const PLACEHOLDER = /\{([a-zA-Z0-9_]+)\}/g;

function resolve(root: StringCatalogue, key: string): string | undefined {
  let node: unknown = root;
  for (const segment of key.split('.')) {
    if (typeof node !== 'object' || node === null) return undefined;
    // Own members only: a key such as "toString" or "__proto__" must not walk
    // into the prototype chain.
    if (!Object.prototype.hasOwnProperty.call(node, segment)) return undefined;
    node = (node as Record<string, unknown>)[segment];
  }
  return typeof node === 'string' ? node : undefined;
}

export function translate(key: string, values?: TranslateValues, locale: string = DEFAULT_LOCALE): string {
  const table = Object.prototype.hasOwnProperty.call(locales, locale) ? locales[locale] : catalogue;
  const text = resolve(table, key) ?? resolve(catalogue, key) ?? key;
  if (!values) return text;
  return text.replace(PLACEHOLDER, (match, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) && values[name] !== undefined ? String(values[name]) : match,
  );
}
