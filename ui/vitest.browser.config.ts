import { defineConfig } from 'vitest/config';

// Drives Debian's Chromium against the built interface; the build must exist.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['tests/browser/**/*.test.ts'],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
