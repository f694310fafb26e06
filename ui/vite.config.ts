import { defineConfig } from 'vite';

// The agent's page. It is embedded in the native binary, so the output names
// are fixed (one script, one stylesheet) and the target is the Chromium that
// ships with Qt WebEngine 6.4.
export default defineConfig({
  root: '.',
  base: './',
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    target: 'chrome102',
    modulePreload: false,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    rollupOptions: {
      input: 'index.html',
      output: {
        inlineDynamicImports: true,
        entryFileNames: 'assets/index.js',
        assetFileNames: 'assets/index[extname]',
      },
    },
  },
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  test: {
    include: ['tests/**/*.test.ts', 'tests/**/*.test.tsx'],
    environment: 'node',
    setupFiles: ['tests/property-seed.ts'],
    // A deadline for a stuck test, not a measure of speed: the tests that
    // drive a real browser page can take seconds on a loaded 2-core machine.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
} as any);
