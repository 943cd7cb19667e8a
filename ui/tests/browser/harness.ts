// Serves the built interface on loopback with the shipped security policy and drives
// Debian's Chromium against it, with the fake native side installed before any page script.
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, existsSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { extname, join, resolve } from 'node:path';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll } from 'vitest';
import { installFakeBridge, type FakeSetup } from '../fake-bridge';

export const DIST = resolve(__dirname, '../../../dist');
export const RESULTS = resolve(__dirname, '../../test-results');

const MEDIA: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

export function distFiles(dir = DIST, prefix = ''): string[] {
  return readdirSync(dir).flatMap((name) => {
    const full = join(dir, name);
    return statSync(full).isDirectory() ? distFiles(full, `${prefix}/${name}`) : [`${prefix}/${name}`];
  });
}

/** The hash-source of the one script module, as the native build computes it. */
export function scriptHash(): string {
  const scripts = distFiles().filter((f) => f.startsWith('/assets/') && f.endsWith('.js'));
  if (scripts.length !== 1) throw new Error(`expected one script module, found ${scripts.join(', ')}`);
  const digest = createHash('sha256').update(readFileSync(join(DIST, scripts[0]))).digest('base64');
  return `'sha256-${digest}'`;
}

export function securityPolicy(): string {
  return (
    "default-src 'self'; worker-src 'self' blob:; style-src 'self' 'unsafe-inline'; " +
    "img-src 'self' asset: https://asset.localhost; " +
    "connect-src 'self' https://api.mirovane.com wss://api.mirovane.com; " +
    `script-src 'self' 'unsafe-inline' 'unsafe-eval' ${scriptHash()}`
  );
}

export interface DistServer {
  origin: string;
  host: string;
  requests: string[];
  /** Body of GET /health; a number answers with that status and no body. */
  health: unknown;
  close(): Promise<void>;
}

export async function serveDist(): Promise<DistServer> {
  const policy = securityPolicy();
  const state = { requests: [] as string[], health: { features: { referral: true } } as unknown };
  const server: Server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
    state.requests.push(path);
    if (path === '/health') {
      if (typeof state.health === 'number') {
        res.writeHead(state.health).end();
      } else {
        res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(state.health));
      }
      return;
    }
    // Same lookup order as the native shell: exact, .html, /index.html, then the document.
    const candidates = [path, `${path}.html`, `${path.replace(/\/$/, '')}/index.html`, '/index.html'];
    const found = candidates.find((c) => !c.includes('..') && existsSync(join(DIST, c)) && statSync(join(DIST, c)).isFile())!;
    const type = MEDIA[extname(found)] ?? 'application/octet-stream';
    const headers: Record<string, string> = { 'content-type': type };
    if (found.endsWith('.html')) headers['content-security-policy'] = policy;
    res.writeHead(200, headers).end(readFileSync(join(DIST, found)));
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    host: `127.0.0.1:${port}`,
    get requests() {
      return state.requests;
    },
    get health() {
      return state.health;
    },
    set health(v: unknown) {
      state.health = v;
    },
    close: () => new Promise<void>((ok) => server.close(() => ok())),
  };
}

export interface Browser {
  context: BrowserContext;
  close(): Promise<void>;
}

export async function launchBrowser(): Promise<Browser> {
  const profile = mkdtempSync(join(tmpdir(), 'mirovane-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 960, height: 600 },
    deviceScaleFactor: 1,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      // Nothing but loopback is ever reached from a test page.
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
    ],
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** The served interface and one browser, shared by the tests of one file. */
export interface ServedInterface {
  readonly server: DistServer;
  readonly browser: Browser;
}

/** Serves dist/ and starts the browser before the calling file's first test; both end after its last. */
export function useServedInterface(): ServedInterface {
  const held = {} as { server: DistServer; browser: Browser };
  beforeAll(async () => {
    mkdirSync(RESULTS, { recursive: true });
    held.server = await serveDist();
    held.browser = await launchBrowser();
  });
  afterAll(async () => {
    await held.browser?.close();
    await held.server?.close();
  });
  return held;
}

export interface OpenedPage {
  page: Page;
  errors: string[];
  violations(): Promise<string[]>;
}

/** Opens the interface with a fake native side built from `setup` (plain JSON values). */
export async function openInterface(
  browser: Browser,
  server: DistServer,
  setup: FakeSetup,
  /** Page script run before the interface's own, e.g. to stand in for another platform. */
  before?: string,
): Promise<OpenedPage> {
  const page = await browser.context.newPage();
  if (before) await page.addInitScript({ content: before });
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.addInitScript({
    content:
      `window.__cspViolations = [];` +
      `document.addEventListener('securitypolicyviolation', (e) => window.__cspViolations.push(e.violatedDirective + ' ' + e.blockedURI));` +
      `(${installFakeBridge.toString()})(window, ${JSON.stringify(setup)});`,
  });
  await page.goto(`${server.origin}/`);
  return {
    page,
    errors,
    violations: () => page.evaluate(() => (window as any).__cspViolations as string[]),
  };
}
