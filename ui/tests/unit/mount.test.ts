import { expect, it } from 'vitest';

it('refuses to start without its mount point', async () => {
  document.body.innerHTML = '';
  await expect(import('../../src/index')).rejects.toThrow('Root element not found');
});
