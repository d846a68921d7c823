// Locale store and the one text lookup. All dictionaries are in the main script from the start.
import en from '../locales/en.json';
import zhHans from '../locales/zh-Hans.json';
import zhHant from '../locales/zh-Hant.json';
import ja from '../locales/ja.json';
import de from '../locales/de.json';
import es from '../locales/es.json';
import fr from '../locales/fr.json';
import ptBR from '../locales/pt-BR.json';
import ko from '../locales/ko.json';
import it from '../locales/it.json';
import nl from '../locales/nl.json';
import hi from '../locales/hi.json';
import id from '../locales/id.json';
import vi from '../locales/vi.json';

export type Dictionary = Record<string, string>;

export const LOCALE_STORAGE_KEY = 'quillborn-locale';

export const localeOptions = [
  { code: 'en', label: 'English' },
  { code: 'zh-Hans', label: '简体中文' },
  { code: 'zh-Hant', label: '繁體中文' },
  { code: 'ja', label: '日本語' },
  { code: 'de', label: 'Deutsch' },
  { code: 'es', label: 'Español' },
  { code: 'fr', label: 'Français' },
  { code: 'pt-BR', label: 'Português (Brasil)' },
  { code: 'ko', label: '한국어' },
  { code: 'it', label: 'Italiano' },
  { code: 'nl', label: 'Nederlands' },
  { code: 'hi', label: 'हिन्दी' },
  { code: 'id', label: 'Bahasa Indonesia' },
  { code: 'vi', label: 'Tiếng Việt' },
] as const;

export type LocaleCode = (typeof localeOptions)[number]['code'];

export const dictionaries: Record<LocaleCode, Dictionary> = {
  en, 'zh-Hans': zhHans, 'zh-Hant': zhHant, ja, de, es, fr, 'pt-BR': ptBR, ko, it, nl, hi, id, vi,
};

const codes: readonly string[] = localeOptions.map((o) => o.code);

let current: LocaleCode = 'en';
const listeners: Array<() => void> = [];

export function normalizeLocaleTag(tag: string | null | undefined): LocaleCode | undefined {
  if (!tag) return undefined;
  const t = tag.replace('_', '-');
  if (codes.includes(t)) return t as LocaleCode;
  const lower = t.toLowerCase();
  if (['zh-cn', 'zh-sg', 'zh-hans', 'zh'].includes(lower)) return 'zh-Hans';
  if (['zh-tw', 'zh-hk', 'zh-mo', 'zh-hant'].includes(lower)) return 'zh-Hant';
  if (lower === 'pt' || lower === 'pt-br') return 'pt-BR';
  const first = lower.split('-')[0];
  return localeOptions.find((o) => o.code.toLowerCase() === first)?.code;
}

export function translate(key: string, params?: Record<string, unknown>): string {
  const dict: Dictionary = dictionaries[current] ?? en;
  let text = dict[key] ?? (en as Dictionary)[key] ?? key;
  if (params) {
    for (const [name, value] of Object.entries(params)) {
      text = text.split(`{${name}}`).join(String(value));
    }
  }
  return text;
}

export function getLocale(): LocaleCode {
  return current;
}

export function setLocale(code: LocaleCode): void {
  current = code;
  try {
    window.localStorage.setItem(LOCALE_STORAGE_KEY, code);
  } catch {
    // The choice lasts for this session only.
  }
  for (const l of [...listeners]) l();
}

export function onLocaleChange(listener: () => void): () => void {
  listeners.push(listener);
  return () => {
    const i = listeners.indexOf(listener);
    if (i >= 0) listeners.splice(i, 1);
  };
}

export function initLocale(): LocaleCode {
  let stored: string | null = null;
  try {
    stored = window.localStorage.getItem(LOCALE_STORAGE_KEY);
  } catch {
    stored = null;
  }
  const fromStore = normalizeLocaleTag(stored);
  if (fromStore) {
    current = fromStore;
    return current;
  }
  const nav = typeof navigator === 'undefined' ? undefined : navigator;
  for (const tag of [nav?.language, ...(nav?.languages ?? [])]) {
    const code = normalizeLocaleTag(tag);
    if (code) {
      current = code;
      return current;
    }
  }
  return current;
}

export function dateLocaleTag(): string {
  return current === 'en' ? 'en-US' : current;
}
