// A setting the native side could not store: the command's error (it names the file and
// the cause) goes to the main layout's banner, where the page shows the other failures a
// user must know of.
import { errorText } from '../bridge';

type Show = (message: string) => void;
let show: Show | null = null;

/** Save errors show through `shower` from now on, until the returned function is called. */
export function showSaveErrorsIn(shower: Show): () => void {
  show = shower;
  return () => {
    if (show === shower) show = null;
  };
}

/** Shows a failed save's error; with no banner up (the set-up wizard), the console alone has it. */
export function reportSaveError(error: unknown): void {
  const message = errorText(error);
  console.error('Failed to save a setting:', message);
  show?.(message);
}
