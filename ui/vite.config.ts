import tailwindcss from '@tailwindcss/vite';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';
import { PAGE_KEYS } from './src/routing';

// The build is embedded into the executable, every file of the output
// folder: one page, one stylesheet, the script every window runs first
// (assets/index.js), each window's own page script (assets/page-<key>.js)
// and the chunks they share. TALVO_UI_OUT_DIR lets the CMake build write
// into its own build folder.
export default defineConfig(({ command }) => ({
  plugins: [react(), tailwindcss()],
  // Whether the pages are served from their sources (the development
  // server) rather than built; not the build's mode, which a test's
  // environment can change.
  define: { __DEV_SERVER__: JSON.stringify(command === 'serve') },
  base: '/',
  server: { port: 1420, strictPort: true },
  build: {
    outDir: process.env.TALVO_UI_OUT_DIR || 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    modulePreload: false,
    assetsInlineLimit: Number.MAX_SAFE_INTEGER,
    rolldownOptions: {
      input: {
        index: 'index.html',
        ...Object.fromEntries(PAGE_KEYS.map((key) => [`page-${key}`, `src/pages/${key}.tsx`])),
      },
      output: {
        entryFileNames: 'assets/[name].js',
        chunkFileNames: 'assets/chunk-[name].js',
        assetFileNames: 'assets/index[extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}', 'e2e/**/*.test.ts'],
    restoreMocks: true,
  },
}));
