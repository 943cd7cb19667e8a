import { defineConfig } from 'vitest/config';
import solid from 'vite-plugin-solid';
import tailwindcss from '@tailwindcss/vite';

// The four font faces keep short, stable base names; the content hash follows them.
function assetName(name: string | undefined): string {
  const base = name ?? '';
  const font = /^(plus-jakarta-sans|jetbrains-mono)-(latin-ext|latin)-wght-normal\.woff2$/.exec(base);
  if (base.endsWith('.css')) return 'assets/index-[hash][extname]';
  if (font) return `assets/${font[1].replace(/-/g, '')}-${font[2]}-[hash][extname]`;
  return 'assets/[name]-[hash][extname]';
}

export default defineConfig({
  plugins: [tailwindcss(), solid()],
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    target: 'es2022',
    // The web view draws oklch and colour mixing itself: keep the tokens as written.
    cssTarget: ['chrome111', 'safari16.4'],
    // The security policy allows exactly one script by hash: no inline polyfill,
    // no data: URLs, and a single module.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    rollupOptions: {
      output: {
        codeSplitting: false,
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: (info) => assetName(info.names?.[0] ?? info.name),
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/unit/**/*.test.{ts,tsx}'],
    setupFiles: ['tests/setup.ts'],
    restoreMocks: true,
    // The first test of a file pays for transforming the interface it imports: seconds on
    // a machine busy with other builds, which is no fault of the test.
    testTimeout: 30_000,
  },
});
