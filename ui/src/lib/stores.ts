// The two UI-wide stores: the vault locked itself while idle, and the last security check result.
import { writable } from 'svelte/store';

export const autoLockState = writable<{ autoLocked: boolean }>({ autoLocked: false });
export const securityCache = writable<{ security: unknown | null }>({ security: null });
