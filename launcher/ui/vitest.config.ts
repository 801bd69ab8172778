import { defineConfig } from 'vitest/config';

// Unit tables of the page's pure functions and its bridge, in Node.
export default defineConfig({
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
