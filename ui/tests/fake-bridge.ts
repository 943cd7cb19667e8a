// The one fake native side for every interface test: commands answered from a table,
// a call log, deferred answers and event emission. `installFakeBridge` is written without
// outside references so the browser tests can ship its source text into a page as is.

export interface Call {
  cmd: string;
  /** As the page passed them (bridge.ts always passes an object). */
  args: Record<string, unknown>;
}

export interface Deferred {
  resolve(value?: unknown): void;
  reject(error: unknown): void;
}

/** The shortcut commands answered as a quiet native side does: "Shift+A" is held, and
 * recording, the function-key detection and re-arming all succeed. */
export const QUIET_SHORTCUT = {
  get_shortcut: 'Shift+A',
  disable_shortcut: null,
  enable_shortcut: null,
  start_fn_detection: null,
  stop_fn_detection: null,
  set_shortcut: null,
};

export interface FakeSetup {
  /** Command name → answer value, or a function of the arguments (may return a promise). */
  answers?: Record<string, unknown>;
  /** Command name → rejection value. */
  failures?: Record<string, unknown>;
}

export interface FakeBridge {
  calls: Call[];
  answer(cmd: string, value: unknown): void;
  fail(cmd: string, error: unknown): void;
  /** The next call of `cmd` waits until the returned handle settles it. */
  defer(cmd: string): Deferred;
  /** `listen_event` for this event name rejects with the error. */
  failListen(event: string, error: unknown): void;
  emit(event: string, payload?: unknown): void;
  listenerCount(event: string): number;
  /** Page callbacks registered and not released, subscribed or not. */
  callbackCount(): number;
  callsOf(cmd: string): Record<string, unknown>[];
  /** Command names in call order, without the listen/unlisten built-ins. */
  commandNames(): string[];
}

export function installFakeBridge(win: any, setup: FakeSetup = {}): FakeBridge {
  const answers = new Map<string, unknown>(Object.entries(setup.answers ?? {}));
  const failures = new Map<string, unknown>(Object.entries(setup.failures ?? {}));
  const deferred = new Map<string, Deferred[]>();
  const listenFailures = new Map<string, unknown>();
  const callbacks = new Map<number, (value: unknown) => void>();
  const listeners = new Map<number, { event: string; callback: number }>();
  let nextCallback = 1;
  let nextEvent = 1;
  const calls: Call[] = [];

  if (!answers.has('app_version')) answers.set('app_version', '0.1.67');

  function builtin(cmd: string, args: any): Promise<unknown> | undefined {
    if (cmd === 'listen_event') {
      if (listenFailures.has(args.event)) return Promise.reject(listenFailures.get(args.event));
      const id = nextEvent++;
      listeners.set(id, { event: args.event, callback: args.handler });
      return Promise.resolve(id);
    }
    if (cmd === 'unlisten_event') {
      listeners.delete(args.eventId);
      return Promise.resolve(null);
    }
    return undefined;
  }

  function invoke(cmd: string, passed?: Record<string, unknown>): Promise<unknown> {
    // Recorded as passed: filling in a default here would hide the page's own defaults.
    calls.push({ cmd, args: passed as Record<string, unknown> });
    const args = passed ?? {};
    const queue = deferred.get(cmd);
    if (queue && queue.length > 0) {
      const handle = queue.shift() as Deferred & { promise: Promise<unknown> };
      return handle.promise;
    }
    if (failures.has(cmd)) return Promise.reject(failures.get(cmd));
    if (answers.has(cmd)) {
      const value = answers.get(cmd);
      if (typeof value === 'function') {
        try {
          return Promise.resolve(value(args));
        } catch (error) {
          return Promise.reject(error);
        }
      }
      return Promise.resolve(value === undefined ? null : value);
    }
    const own = builtin(cmd, args);
    if (own) return own;
    return Promise.reject(`Command ${cmd} not found`);
  }

  const fake: FakeBridge = {
    calls,
    answer(cmd, value) {
      failures.delete(cmd);
      answers.set(cmd, value);
    },
    fail(cmd, error) {
      answers.delete(cmd);
      failures.set(cmd, error);
    },
    defer(cmd) {
      let resolve!: (v: unknown) => void;
      let reject!: (e: unknown) => void;
      const promise = new Promise<unknown>((res, rej) => {
        resolve = res;
        reject = rej;
      });
      const handle = {
        promise,
        resolve: (v?: unknown) => resolve(v === undefined ? null : v),
        reject: (e: unknown) => reject(e),
      };
      const queue = deferred.get(cmd) ?? [];
      queue.push(handle);
      deferred.set(cmd, queue);
      return handle;
    },
    failListen(event, error) {
      listenFailures.set(event, error);
    },
    emit(event, payload = null) {
      for (const [id, entry] of [...listeners]) {
        if (entry.event !== event) continue;
        const callback = callbacks.get(entry.callback);
        if (callback) callback({ event, id, payload });
      }
    },
    listenerCount(event) {
      let n = 0;
      for (const entry of listeners.values()) {
        if (entry.event === event && callbacks.has(entry.callback)) n++;
      }
      return n;
    },
    callbackCount() {
      return callbacks.size;
    },
    callsOf(cmd) {
      return calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    },
    commandNames() {
      return calls
        .map((c) => c.cmd)
        .filter((c) => c !== 'listen_event' && c !== 'unlisten_event');
    },
  };

  win.__NATIVE_BRIDGE__ = {
    invoke,
    toCallbackId(fn: (value: unknown) => void, once: boolean) {
      const id = nextCallback++;
      callbacks.set(
        id,
        once
          ? (value: unknown) => {
              callbacks.delete(id);
              fn(value);
            }
          : fn,
      );
      return id;
    },
    unregisterCallback(id: number) {
      callbacks.delete(id);
    },
  };
  win.__EVENT_BRIDGE__ = {
    unregisterListener(_event: string, eventId: number) {
      const entry = listeners.get(eventId);
      if (entry) callbacks.delete(entry.callback);
    },
  };
  win.__FAKE_BRIDGE__ = fake;
  return fake;
}

/** Installs a fresh fake into this test's window. */
export function createFakeBridge(setup: FakeSetup = {}): FakeBridge {
  return installFakeBridge(window, setup);
}
