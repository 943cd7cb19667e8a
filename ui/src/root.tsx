import { createResource, Show } from 'solid-js';
import { getAppVersion } from './bridge';

export function Root() {
  const [version] = createResource(() => getAppVersion().catch(() => ''));
  return (
    <div class="flex h-screen items-center justify-center bg-background text-sm text-muted-foreground">
      <Show when={version()} fallback="Mirovane">
        {(v) => <span>Mirovane v{v()}</span>}
      </Show>
    </div>
  );
}
