// The page's only route to the native side. The shell places both objects on the window
// before this script runs; they are looked up at each call so nothing caches a stale one.

export interface EventRecord<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type EventHandler<T = unknown> = (record: EventRecord<T>) => void;
export type StopListening = () => Promise<void>;

interface NativeBridge {
  invoke(cmd: string, args: Record<string, unknown>, options?: unknown): Promise<unknown>;
  toCallbackId(fn: (value: unknown) => void, once: boolean): number;
  unregisterCallback(id: number): void;
}

interface EventBridge {
  unregisterListener(event: string, eventId: number): void;
}

declare global {
  interface Window {
    __NATIVE_BRIDGE__?: NativeBridge;
    __EVENT_BRIDGE__?: EventBridge;
  }
}

function nativeBridge(): NativeBridge {
  const bridge = window.__NATIVE_BRIDGE__;
  if (!bridge) throw new Error('native bridge is not available');
  return bridge;
}

export function invokeCommand<T = unknown>(
  cmd: string,
  args: Record<string, unknown> = {},
  options?: unknown,
): Promise<T> {
  // Callers handle failures as rejections; a missing bridge is one too.
  let bridge: NativeBridge;
  try {
    bridge = nativeBridge();
  } catch (error) {
    return Promise.reject(error);
  }
  return bridge.invoke(cmd, args, options) as Promise<T>;
}

export async function unlistenEvent(event: string, eventId: number): Promise<void> {
  // Releasing the page-side handler first means no delivery reaches it while the native
  // side is still answering.
  window.__EVENT_BRIDGE__?.unregisterListener(event, eventId);
  await invokeCommand('unlisten_event', { event, eventId });
}

export async function listenEvent<T = unknown>(
  event: string,
  handler: EventHandler<T>,
): Promise<StopListening> {
  const bridge = nativeBridge();
  const callback = bridge.toCallbackId(handler as (value: unknown) => void, false);
  let eventId: number;
  try {
    eventId = await invokeCommand<number>('listen_event', {
      event,
      target: { kind: 'Any' },
      handler: callback,
    });
  } catch (error) {
    // No subscription holds the handler: release it, or it stays for the page's life.
    bridge.unregisterCallback(callback);
    throw error;
  }
  return () => unlistenEvent(event, eventId);
}

export function getAppVersion(): Promise<string> {
  return invokeCommand<string>('app_version', {});
}

/** A rejection's text: the value itself when it is a text, else an error's message. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === 'object' && 'message' in error) {
    return String((error as { message: unknown }).message);
  }
  return String(error);
}
