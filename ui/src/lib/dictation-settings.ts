// The two choices the streaming client reads from the settings when a dictation ends.
// The page keeps each in local storage (what it reads) and copies it into the settings
// (what the native side reads); neither copy is ever read back from the native side.
import { invokeCommand } from '../bridge';
import { reportSaveError } from './save-errors';

export const BACKEND_KEY = 'mirovane_stt_backend';
export const POLISH_KEY = 'mirovane_polish_enabled';

/** Absent means on; any stored text but "true" means off. */
export function storedPolish(storage: Storage): boolean {
  const text = storage.getItem(POLISH_KEY);
  return text === null ? true : text === 'true';
}

export function storePolish(storage: Storage, enabled: boolean): void {
  storage.setItem(POLISH_KEY, enabled ? 'true' : 'false');
  invokeCommand('save_setting', { key: 'polish_enabled', value: enabled }).catch(reportSaveError);
}

/** The back end to use: the stored one while the account still offers it, else the account's default. */
export function chosenBackend(stored: string | null, available: readonly string[], fallback: string): string {
  return stored && available.includes(stored) ? stored : fallback;
}

export function storeBackend(storage: Storage, id: string): void {
  storage.setItem(BACKEND_KEY, id);
  invokeCommand('save_setting', { key: 'stt_backend', value: id }).catch(reportSaveError);
}
