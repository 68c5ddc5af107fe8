import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';

// Three pages, one entry bundle each, one style sheet. The shell serves the output from the
// executable and replaces the nonce placeholder in every page it sends. Unit tests run in
// jsdom; the suites named *.dates.test.* read local time and also run under other time zones
// (ctest entries beside frontend_unit).
export default defineConfig({
  base: './',
  plugins: [react(), tailwindcss()],
  html: { cspNonce: '__VANTOREL_NONCE__' },
  build: {
    target: 'es2022',
    outDir: 'dist',
    emptyOutDir: true,
    // The logos stay files of their own rather than data addresses inside the bundles.
    assetsInlineLimit: 0,
    rollupOptions: {
      input: {
        index: 'index.html',
        search: 'search.html',
        'tray-popup': 'tray-popup.html',
      },
    },
  },
  server: { port: 1420, strictPort: true },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test/setup.ts'],
    restoreMocks: true,
  },
} as Parameters<typeof defineConfig>[0]);
