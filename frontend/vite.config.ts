/// <reference types="node" />
import { readdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';

// The PDF renderer's standard fonts, character maps, colour profiles and image decoders go
// into the built pages under pdfjs/, where the previewer hands their addresses to it: the
// pages never fetch them from the network.
function pdfjsData(): Plugin {
  const root = dirname(createRequire(import.meta.url).resolve('pdfjs-dist/package.json'));
  return {
    name: 'vantorel-pdfjs-data',
    apply: 'build',
    generateBundle() {
      for (const dir of ['cmaps', 'standard_fonts', 'wasm', 'iccs']) {
        for (const file of readdirSync(join(root, dir))) {
          this.emitFile({ type: 'asset', fileName: `pdfjs/${dir}/${file}`, source: readFileSync(join(root, dir, file)) });
        }
      }
    },
  };
}

// The utility library's reset gives every element and its ::before and ::after the same box
// rules. A rule that may match any element's ::before or ::after makes WebKit resolve both
// pseudo-element styles for every element it styles: a full style pass over the search view
// with 50 results took about half again as long. The pages draw no generated content, so the
// reset keeps to the elements themselves. The build stops when no style sheet holds the
// reset's text, so that an upgrade cannot bring the cost back unnoticed.
function elementOnlyReset(): Plugin {
  const reset = 'box-sizing:border-box;border:0 solid;margin:0;padding:0}';
  const withPseudo = `*,:after,:before{${reset}`;
  return {
    name: 'vantorel-element-only-reset',
    apply: 'build',
    generateBundle(_options, bundle) {
      let found = false;
      for (const file of Object.values(bundle)) {
        if (file.type !== 'asset' || !file.fileName.endsWith('.css')) continue;
        const css = String(file.source);
        if (!css.includes(withPseudo)) continue;
        file.source = css.replace(withPseudo, `*{${reset}`);
        found = true;
      }
      if (!found) this.error(`no style sheet holds the reset rule "${withPseudo}"`);
    },
  };
}

// Addresses the pages open outside the application: deployment settings of the build (beside
// the update origin, src/app/CMakeLists.txt hands them over in the environment), with the
// defaults of a development build.
const LINKS = {
  __VANTOREL_SUPPORT_EMAIL__: process.env.VANTOREL_SUPPORT_EMAIL ?? 'support@vantorel.app',
  __VANTOREL_GUIDES_URL__: process.env.VANTOREL_GUIDES_URL ?? 'https://vantorel.app/guides',
  __VANTOREL_GPU_DRIVER_URL__: process.env.VANTOREL_GPU_DRIVER_URL ?? 'https://www.nvidia.com/Download/index.aspx',
};

// Three pages, one entry bundle each, one style sheet. The shell serves the output from the
// executable and replaces the nonce placeholder in every page it sends. Unit tests run in
// jsdom; the suites named *.dates.test.* read local time and also run under other time zones
// (ctest entries beside frontend_unit).
export default defineConfig({
  base: './',
  plugins: [react(), tailwindcss(), pdfjsData(), elementOnlyReset()],
  define: Object.fromEntries(Object.entries(LINKS).map(([k, v]) => [k, JSON.stringify(v)])),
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
    // The suites that click and type through the DOM take seconds on a busy machine, and a
    // forked worker starting jsdom next to many others on a loaded one missed the runner's
    // fixed one-minute start limit: four threads at most, like the rest of the build.
    testTimeout: 30_000,
    pool: 'threads',
    maxWorkers: 4,
  },
} as Parameters<typeof defineConfig>[0]);
