// The welcome tour's seen flag in local storage.
export const ONBOARDING_SEEN_KEY = 'quillborn.onboarding.welcome_seen_v1';

// A page without readable storage never shows the tour at start.
export function isOnboardingSeen(): boolean {
  if (typeof window === 'undefined') return true;
  try {
    return window.localStorage.getItem(ONBOARDING_SEEN_KEY) === '1';
  } catch {
    return true;
  }
}

export function markOnboardingSeen(): void {
  try {
    window.localStorage.setItem(ONBOARDING_SEEN_KEY, '1');
  } catch {
    // The tour still closes.
  }
}

export function resetOnboardingSeen(): void {
  try {
    window.localStorage.removeItem(ONBOARDING_SEEN_KEY);
  } catch {
    // Nothing to undo.
  }
}
