import { onCleanup } from 'solid-js';
import { invokeCommand } from '../../bridge';

export const PERMISSION_POLL_MS = 5000;

/** Asks `command` now and, from its first answer or failure on, every five seconds until
 *  the owner goes away. The checks do not wait for each other. */
export function pollPermission<T>(command: string, apply: (answer: T) => void, failure: string): void {
  let gone = false;
  let timer: ReturnType<typeof setInterval> | undefined;
  const check = () =>
    invokeCommand<T>(command).then(
      (answer) => {
        if (!gone) apply(answer);
      },
      (error) => {
        if (!gone) console.error(failure, error);
      },
    );
  void check().then(() => {
    if (!gone) timer = setInterval(() => void check(), PERMISSION_POLL_MS);
  });
  onCleanup(() => {
    gone = true;
    if (timer !== undefined) clearInterval(timer);
  });
}
