import { afterEach, describe, expect, it } from 'vitest';
import { dateLocaleTag, getLocale, normalizeLocaleTag, onLocaleChange, setLocale, translate } from './i18n';

afterEach(() => setLocale('en'));

describe('normalizeLocaleTag', () => {
  it.each([
    ['pt_BR', 'pt-BR'], ['PT', 'pt-BR'], ['pt', 'pt-BR'], ['pt-PT', undefined],
    ['zh-TW', 'zh-Hant'], ['zh-HK', 'zh-Hant'], ['zh_MO', 'zh-Hant'], ['zh-Hant', 'zh-Hant'],
    ['zh-CN', 'zh-Hans'], ['zh-SG', 'zh-Hans'], ['zh', 'zh-Hans'], ['ZH-HANS', 'zh-Hans'],
    ['en-GB', 'en'], ['fr-CA', 'fr'], ['de', 'de'], ['DE-at', 'de'], ['hi-IN', 'hi'], ['vi', 'vi'],
    // Only the first underscore becomes a hyphen, and the first part must be a code by itself.
    ['zh-Hans-CN', undefined], ['zh_Hant_TW', undefined], ['sv', undefined], ['', undefined],
    [null, undefined], [undefined, undefined], ['en_US_x', 'en'],
  ])('%s gives %s', (tag, code) => {
    expect(normalizeLocaleTag(tag as string | null | undefined)).toBe(code);
  });
});

describe('translate', () => {
  it('falls back to English, then to the key itself', () => {
    setLocale('de');
    expect(translate('health.viewAll')).toBe('Click to view all');
    expect(translate('no.such.key')).toBe('no.such.key');
    expect(translate('onboarding.next')).toBe('Weiter');
  });

  it.each([
    [{ count: 5 }, '5 entries'],
    [undefined, '{count} entries'],
    [{ other: 1 }, '{count} entries'],
    [{ count: 0 }, '0 entries'],
  ])('fills placeholders %o', (params, text) => {
    expect(translate('sidebar.entriesCount', params)).toBe(text);
  });

  it('replaces every occurrence, in the order of the parameters, and leaves others', () => {
    expect(translate('health.reusedGroup', { index: 2, count: 3 })).toBe('Group 2 — 3 entries share the same password');
    // A value that holds another placeholder is not protected from the later replacement.
    expect(translate('health.securitySummary', { breached: '{stale}', stale: 7 })).toBe('7 breached · 7 stale');
    expect(translate('health.breachStatus.partialFailed', { checked: 1 })).toContain('checked 1/{total}');
  });

  it('tells listeners of a change and lets them go', () => {
    const seen: string[] = [];
    const off = onLocaleChange(() => seen.push(getLocale()));
    setLocale('ja');
    off();
    setLocale('fr');
    expect(seen).toEqual(['ja']);
  });

  it('formats dates in en-US only for English', () => {
    expect(dateLocaleTag()).toBe('en-US');
    setLocale('pt-BR');
    expect(dateLocaleTag()).toBe('pt-BR');
  });
});
