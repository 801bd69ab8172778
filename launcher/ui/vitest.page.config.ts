import { defineConfig } from 'vitest/config';

// The built page in Debian's Chromium, served with the launcher's asset rules and policy header.
export default defineConfig({
  test: {
    include: ['tests/page/**/*.test.ts'],
    environment: 'node',
    // Every wait is for an event, bounded far above a machine starved of CPU (tests/page/harness.ts);
    // a test takes several such waits.
    testTimeout: 1_800_000,
    hookTimeout: 1_800_000,
    fileParallelism: false,
    expect: { poll: { timeout: 600_000, interval: 25 } },
    globalSetup: ['tests/page/global_setup.ts'],
  },
});
