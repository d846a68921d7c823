// The dictionaries against each other and against the English texts the screens quote.
import { describe, expect, it } from 'vitest';
import { dictionaries, localeOptions, type Dictionary } from '../lib/i18n';
import quoted from '../../../tests/ui/keys/english_texts.json';
import sameAsEnglish from '../../../tests/ui/keys/same_as_english.json';

const en = dictionaries.en as Dictionary;
// Shown in English through the fallback in every language but the two Chinese ones.
const ENGLISH_ONLY = [
  'common.close', 'lockScreen.autoLocked.title', 'lockScreen.autoLocked.subtitle', 'health.securityResults',
  'health.securitySummary', 'health.viewAll', 'health.breachStatus.complete', 'health.breachStatus.partial',
  'health.breachStatus.partialFailed',
];
const FULL = ['en', 'zh-Hans', 'zh-Hant'];
// Pairs of English texts that may share one translation: the same meaning in other words, or
// `common` keys that no screen shows together (Update is the editor's, Refresh the lists').
const SAME_MEANING = [['Disconnected', 'Not connected'], ['Update', 'Refresh']];
const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe('English', () => {
  it('holds 497 keys and every quoted text exactly', () => {
    expect(Object.keys(en)).toHaveLength(497);
    for (const [key, text] of Object.entries(quoted as Record<string, string>)) {
      expect.soft(en[key], key).toBe(text);
    }
  });
  it('has markup only in the empty-list hint', () => {
    const marked = Object.keys(en).filter((k) => /<[a-z]/i.test(en[k]));
    expect(marked).toEqual(['entryList.empty.hint']);
  });
});

const translated = localeOptions.map((o) => o.code).filter((c) => c !== 'en');
for (const code of translated) {
  const dict = dictionaries[code] as Dictionary;
  describe(code, () => {
    it('has the same keys as English, less exactly the nine English-only ones outside Chinese', () => {
      const want = FULL.includes(code) ? Object.keys(en) : Object.keys(en).filter((k) => !ENGLISH_ONLY.includes(k));
      expect(Object.keys(dict).sort()).toEqual(want.sort());
    });
    it('keeps every placeholder and the markup', () => {
      for (const key of Object.keys(dict)) expect.soft(placeholders(dict[key]), key).toEqual(placeholders(en[key]));
      expect(dict['entryList.empty.hint']).toMatch(/<strong>.+<\/strong>/);
    });
    it('gives different English texts of one family different texts', () => {
      const seen = new Map<string, string>();
      const clashes: string[] = [];
      for (const key of Object.keys(dict)) {
        const mine = `${key.split('.')[0]} ${dict[key]}`;
        const other = seen.get(mine);
        const english = en[key].toLowerCase();
        if (other === undefined) seen.set(mine, key);
        else if (en[other].toLowerCase() !== english
          && !SAME_MEANING.some((p) => p.includes(en[other]) && p.includes(en[key]))) {
          clashes.push(`${other} and ${key}: ${dict[key]}`);
        }
      }
      expect(clashes).toEqual([]);
    });
    it('repeats English at most 37 times, each on the reviewed list', () => {
      const same = Object.keys(dict).filter((k) => dict[k] === en[k]);
      expect(same.length).toBeLessThanOrEqual(37);
      const reviewed = (sameAsEnglish as Record<string, string[]>)[code] ?? [];
      expect(same.filter((k) => !reviewed.includes(k))).toEqual([]);
    });
  });
}
