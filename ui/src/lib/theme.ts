// The colour theme: "dark" (the default) or "light", kept in local storage.
export type Theme = 'dark' | 'light';

export const THEME_STORAGE_KEY = 'quillborn.theme';

export function normalizeTheme(value: unknown): Theme {
  return value === 'light' ? 'light' : 'dark';
}

export function getTheme(): Theme {
  if (typeof window === 'undefined') return 'dark';
  try {
    return normalizeTheme(window.localStorage.getItem(THEME_STORAGE_KEY));
  } catch {
    return 'dark';
  }
}

export function applyTheme(theme: Theme): void {
  if (typeof document === 'undefined') return;
  document.documentElement.setAttribute('data-theme', normalizeTheme(theme));
}

export function setTheme(theme: string): Theme {
  const t = normalizeTheme(theme);
  try {
    window.localStorage.setItem(THEME_STORAGE_KEY, t);
  } catch {
    // An unwritable storage still switches the theme for this session.
  }
  applyTheme(t);
  return t;
}

export function initTheme(): Theme {
  const t = getTheme();
  applyTheme(t);
  return t;
}
