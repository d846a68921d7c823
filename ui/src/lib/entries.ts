// Records of the entry commands and the small rules the entry views share.
export interface EntryListItem {
  id: string;
  title: string;
  username: string;
  url: string;
  category: string;
  favorite: boolean;
}

export interface EntryDetail {
  id: string;
  title: string;
  username: string;
  password: string;
  url: string;
  notes: string;
  totp_secret: string;
  category: string;
  tags: string;
  favorite: boolean;
}

export interface TotpCode {
  code: string;
  remaining_seconds: number;
  period: number;
}

export const AVATAR_PALETTE = ['#5b6cff', '#3b82f6', '#10b981', '#6b7280', '#f59e0b', '#a855f7'] as const;

export function avatarColor(title: string): string {
  let h = 0;
  for (let i = 0; i < title.length; i++) h = (Math.imul(h, 31) + title.charCodeAt(i)) | 0;
  return AVATAR_PALETTE[Math.abs(h) % AVATAR_PALETTE.length];
}

export function avatarInitial(title: string): string {
  const t = title.trim();
  return t === '' ? '?' : t[0].toUpperCase();
}

// Tags are one text; both separators are accepted, ";" is the one written back.
export function splitTags(text: string): string[] {
  return text.split(/[,;]/).map((t) => t.trim()).filter((t) => t !== '');
}

export function joinTags(tags: string[]): string {
  return tags.join(';');
}

export function cardSubtitle(entry: Pick<EntryListItem, 'username' | 'url'>): string {
  if (entry.username) return entry.username;
  if (!entry.url) return '';
  try {
    return new URL(entry.url).hostname;
  } catch {
    return entry.url;
  }
}

export interface EntryGroup {
  key: string;
  entries: EntryListItem[];
}

// Groups keep the received order inside; the uncategorized group always comes last.
export function groupEntries(entries: EntryListItem[], uncategorized: string): EntryGroup[] {
  const groups = new Map<string, EntryListItem[]>();
  for (const e of entries) {
    const key = e.category || uncategorized;
    const list = groups.get(key);
    if (list) list.push(e);
    else groups.set(key, [e]);
  }
  return [...groups.entries()]
    .map(([key, list]) => ({ key, entries: list }))
    .sort((a, b) => {
      if (a.key === uncategorized) return b.key === uncategorized ? 0 : 1;
      if (b.key === uncategorized) return -1;
      return a.key.localeCompare(b.key);
    });
}

export type Charset = 'full' | 'alphanumeric' | 'passphrase';

export function lengthBounds(charset: string): [number, number] {
  return charset === 'passphrase' ? [3, 10] : [8, 64];
}

export function clampLength(length: number, charset: string): number {
  const [lo, hi] = lengthBounds(charset);
  return Math.min(hi, Math.max(lo, length));
}
