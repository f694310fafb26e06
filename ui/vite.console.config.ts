import { defineConfig } from 'vite';

// The technician console: a separate page served by the reference support
// server, kept out of the agent's embedded dist/.
export default defineConfig({
  root: '.',
  base: './',
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: '../server/console-dist',
    emptyOutDir: true,
    target: 'chrome102',
    modulePreload: false,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    rollupOptions: {
      input: { console: 'console.html' },
      output: {
        inlineDynamicImports: true,
        entryFileNames: 'assets/console.js',
        assetFileNames: 'assets/console[extname]',
      },
    },
  },
});
