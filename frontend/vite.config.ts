import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// Three pages, one entry bundle each. The shell serves the output from the executable and
// replaces the nonce placeholder in every page it sends.
export default defineConfig({
  base: './',
  plugins: [react()],
  html: { cspNonce: '__VANTOREL_NONCE__' },
  build: {
    target: 'es2022',
    outDir: 'dist',
    emptyOutDir: true,
    rollupOptions: {
      input: {
        index: 'index.html',
        search: 'search.html',
        'tray-popup': 'tray-popup.html',
      },
    },
  },
  server: { port: 1420, strictPort: true },
  test: { environment: 'node', include: ['src/**/*.test.ts'] },
} as Parameters<typeof defineConfig>[0]);
