import { describe, expect, it } from 'vitest';
import { distFiles, openInterface, useServedInterface } from './harness';

const served = useServedInterface();

describe('built interface under the security policy', () => {
  it('is one script module and one style sheet, with no inline script', () => {
    const files = distFiles();
    expect(files.filter((f) => /^\/assets\/index-[\w-]{8}\.js$/.test(f))).toHaveLength(1);
    expect(files.filter((f) => /^\/assets\/index-[\w-]{8}\.css$/.test(f))).toHaveLength(1);
    expect(files.filter((f) => f.endsWith('.js'))).toHaveLength(1);
  });

  it('runs the bundle and blocks an inline script', async () => {
    const { page, errors, violations } = await openInterface(served.browser, served.server, {});
    await page.waitForSelector('#root > *');
    expect(errors).toEqual([]);
    expect(await violations()).toEqual([]);

    await page.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true';
      document.body.append(s);
    });
    expect(await page.evaluate(() => (window as any).__inlineRan)).toBeUndefined();
    expect((await violations()).some((v) => v.startsWith('script-src'))).toBe(true);
    await page.close();
  });
});
