import { defineConfig } from 'vitest/config';

// The built page in Debian's Chromium, served with the launcher's asset rules and policy header.
export default defineConfig({
  test: {
    include: ['tests/page/**/*.test.ts'],
    environment: 'node',
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
    // generous: the machine may be busy with other builds
    expect: { poll: { timeout: 10_000, interval: 25 } },
    globalSetup: ['tests/page/global_setup.ts'],
  },
});
