import { describe, expect, it } from 'vitest';
import { getAppVersion, invokeCommand, listenEvent } from '../../src/bridge';
import { createFakeBridge } from '../fake-bridge';

describe('bridge', () => {
  it('sends an empty argument object by default and passes results and rejections through', async () => {
    const fake = createFakeBridge({ answers: { get_language: null }, failures: { logout: 'Store error: nope' } });
    await expect(invokeCommand('get_language')).resolves.toBeNull();
    expect(fake.callsOf('get_language')).toEqual([{}]);
    await expect(invokeCommand('logout')).rejects.toBe('Store error: nope');
    await expect(invokeCommand('no_such')).rejects.toBe('Command no_such not found');
    await expect(getAppVersion()).resolves.toBe('0.1.67');
  });

  it('subscribes with the Any target and a persistent callback', async () => {
    const fake = createFakeBridge();
    await listenEvent('auth-changed', () => {});
    const [args] = fake.callsOf('listen_event');
    expect(args).toMatchObject({ event: 'auth-changed', target: { kind: 'Any' } });
    expect(typeof args.handler).toBe('number');
  });

  it('gives each subscription its own deliveries and stops only the one that ends', async () => {
    const fake = createFakeBridge();
    const first: unknown[] = [];
    const second: unknown[] = [];
    const stopFirst = await listenEvent('update-progress', (r) => first.push(r));
    await listenEvent('update-progress', (r) => second.push(r));

    fake.emit('update-progress', { downloaded: 1 });
    expect(first).toEqual([{ event: 'update-progress', id: 1, payload: { downloaded: 1 } }]);
    expect(second).toEqual([{ event: 'update-progress', id: 2, payload: { downloaded: 1 } }]);

    // The handler is released before the native side answers unlisten_event.
    const pending = fake.defer('unlisten_event');
    const stopped = stopFirst();
    fake.emit('update-progress', { downloaded: 2 });
    expect(first).toHaveLength(1);
    expect(second).toHaveLength(2);
    expect(fake.callsOf('unlisten_event')).toEqual([{ event: 'update-progress', eventId: 1 }]);
    pending.resolve(null);
    await stopped;
  });

  it('rejects the subscription with the listen_event rejection and releases its callback', async () => {
    const fake = createFakeBridge();
    fake.failListen('auth-required', 'refused');
    await expect(listenEvent('auth-required', () => {})).rejects.toBe('refused');
    expect(fake.callbackCount()).toBe(0);
  });

  it('rejects, never throws, when the native bridge is missing', async () => {
    createFakeBridge();
    delete (window as any).__NATIVE_BRIDGE__;
    let pending: Promise<unknown> | undefined;
    expect(() => {
      pending = invokeCommand('get_language');
    }).not.toThrow();
    await expect(pending).rejects.toThrow('native bridge is not available');
    await expect(listenEvent('auth-changed', () => {})).rejects.toThrow('native bridge is not available');
  });
});
