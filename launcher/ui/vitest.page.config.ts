import { defineConfig } from 'vitest/config';

// The built page in Debian's Chromium, served with the launcher's asset rules and policy header.
export default defineConfig({
  test: {
    include: ['tests/page/**/*.test.ts'],
    environment: 'node',
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
    globalSetup: ['tests/page/global_setup.ts'],
  },
});
