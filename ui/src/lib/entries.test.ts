import { describe, expect, it } from 'vitest';
import { avatarColor, avatarInitial, cardSubtitle, clampLength, groupEntries, splitTags, type EntryListItem } from './entries';

const item = (title: string, category = '', extra: Partial<EntryListItem> = {}): EntryListItem =>
  ({ id: title, title, username: '', url: '', category, favorite: false, ...extra });

describe('grouping', () => {
  it('sorts groups by key with Uncategorized last and keeps the received order inside', () => {
    const groups = groupEntries([item('a', 'work'), item('b'), item('c', 'Banking'), item('d', 'work'), item('e', 'Uncategorized')], 'Uncategorized');
    expect(groups.map((g) => [g.key, g.entries.map((e) => e.title)])).toEqual([
      ['Banking', ['c']], ['work', ['a', 'd']], ['Uncategorized', ['b', 'e']],
    ]);
  });
});

describe('avatar', () => {
  it.each([['', '?'], ['   ', '?'], ['  bank', 'B'], ['éclair', 'É'], ['😀x', '\ud83d']])('initial of %j is %j', (title, want) => {
    expect(avatarInitial(title)).toBe(want);
  });
  it('hashes UTF-16 code units with 32-bit wrap-around', () => {
    // h("a") = 97 → palette[1]; a long title overflows 32 bits and must still land in the palette.
    expect(avatarColor('a')).toBe('#3b82f6');
    expect(avatarColor('')).toBe('#5b6cff');
    let h = 0;
    const long = 'The quick brown fox jumps over the lazy dog, twice over';
    for (const c of long) h = Number(BigInt.asIntN(32, BigInt(h) * 31n + BigInt(c.charCodeAt(0))));
    expect(avatarColor(long)).toBe(['#5b6cff', '#3b82f6', '#10b981', '#6b7280', '#f59e0b', '#a855f7'][Math.abs(h) % 6]);
  });
});

describe('subtitle and tags', () => {
  it.each([
    [{ username: 'me', url: 'https://x.example/a' }, 'me'],
    [{ username: '', url: 'https://login.example.com/path?q=1' }, 'login.example.com'],
    [{ username: '', url: 'not a url' }, 'not a url'],
    [{ username: '', url: '' }, ''],
  ])('subtitle of %j', (e, want) => expect(cardSubtitle(e)).toBe(want));
  it('splits at both separators, trims and drops empties', () => {
    expect(splitTags('a, b;;c ,')).toEqual(['a', 'b', 'c']);
    expect(splitTags(' ; ,')).toEqual([]);
  });
  it.each([[24, 'passphrase', 10], [5, 'full', 8], [10, 'full', 10], [70, 'alphanumeric', 64], [2, 'passphrase', 3]])(
    'length %i for %s becomes %i', (n, cs, want) => expect(clampLength(n, cs)).toBe(want));
});
