import { createSignal } from 'solid-js';
import { invokeCommand } from '../../bridge';
import { Label } from '../../components/ui/label';
import { TextInput } from '../../components/ui/text-input';
import { reportSaveError } from '../../lib/save-errors';

export const SERVER_URL_KEY = 'mirovane_server_url';
export const SERVER_URL_SAVE_MS = 500;

/** Development mode only. A pending save outlives the field on purpose: the text typed is kept. */
export function ServerUrlField() {
  const [text, setText] = createSignal('');
  let timer: ReturnType<typeof setTimeout> | undefined;

  const stored = window.localStorage.getItem(SERVER_URL_KEY);
  if (stored) {
    setText(stored);
  } else {
    invokeCommand<string>('get_server_url').then(
      (url) => setText(typeof url === 'string' ? url : ''),
      () => {},
    );
  }

  function onInput(value: string) {
    setText(value);
    if (timer !== undefined) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = undefined;
      window.localStorage.setItem(SERVER_URL_KEY, value);
      invokeCommand('set_server_url', { url: value }).catch(reportSaveError);
    }, SERVER_URL_SAVE_MS);
  }

  return (
    <div data-part="server-url" class="flex flex-col gap-2">
      <Label>Server URL</Label>
      <TextInput type="text" placeholder="localhost:8000" value={text()} onInput={(e) => onInput(e.currentTarget.value)} />
    </div>
  );
}
