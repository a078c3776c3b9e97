import { svelte } from '@sveltejs/vite-plugin-svelte';
import { defineConfig } from 'vitest/config';

// One script bundle, one stylesheet, every other file (fonts, the emblem)
// as a file of its own: nothing inlined, since the page's policy allows
// scripts and fonts only from the own origin.
export default defineConfig({
  plugins: [svelte()],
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
