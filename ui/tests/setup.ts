import { cleanup } from '@solidjs/testing-library';
import { afterEach, vi } from 'vitest';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete (window as any).__NATIVE_BRIDGE__;
  delete (window as any).__EVENT_BRIDGE__;
  window.localStorage.clear();
});
