import { svelte } from '@sveltejs/vite-plugin-svelte';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

// The stylesheet goes into the start page, whose policy allows inline
// styles: the page can then be drawn as soon as it arrives, and the first
// frame's costs run while the script bundle is still being parsed, where a
// stylesheet of its own held every frame back behind a second request.
function stylesheetInPage(): Plugin {
  return {
    name: 'stylesheet-in-page',
    apply: 'build',
    enforce: 'post',
    generateBundle(_options, bundle) {
      const page = bundle['index.html'];
      if (page?.type !== 'asset' || typeof page.source !== 'string') return;
      for (const [name, file] of Object.entries(bundle)) {
        if (file.type !== 'asset' || !name.endsWith('.css')) continue;
        const css = typeof file.source === 'string' ? file.source : new TextDecoder().decode(file.source);
        const link = new RegExp(`<link rel="stylesheet"[^>]*href="/${name.replace(/[.]/g, '\\.')}"[^>]*>`);
        if (!link.test(page.source) || css.includes('</style')) continue;
        page.source = page.source.replace(link, () => `<style>${css}</style>`);
        delete bundle[name];
      }
    },
  };
}

// One script bundle, one stylesheet (inline in the start page), every
// other file (fonts, the emblem) as a file of its own: no script or font is
// inlined, since the page's policy allows them only from the own origin.
export default defineConfig({
  plugins: [svelte(), stylesheetInPage()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
  test: {
    include: ['tests/**/*.test.ts'],
    environment: 'node',
    // Day rows follow the local date: a pinned zone puts midnight where the
    // tests expect it.
    env: { TZ: 'Europe/Berlin' },
    // The stylesheet is read as text by the design tests.
    css: { include: [/app\.css/] },
    // Tests that compile many components on first import run long while the
    // whole suite shares the machine.
    testTimeout: 60000,
  },
});
