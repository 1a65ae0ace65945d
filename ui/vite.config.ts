import tailwindcss from '@tailwindcss/vite';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';

// The build is embedded into the executable: exactly one page, one script
// and one stylesheet, under fixed names the embedding step knows.
// TALVO_UI_OUT_DIR lets the CMake build write into its own build folder.
export default defineConfig({
  plugins: [react(), tailwindcss()],
  base: '/',
  server: { port: 1420, strictPort: true },
  build: {
    outDir: process.env.TALVO_UI_OUT_DIR || 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    modulePreload: false,
    assetsInlineLimit: Number.MAX_SAFE_INTEGER,
    rolldownOptions: {
      output: {
        entryFileNames: 'assets/index.js',
        chunkFileNames: 'assets/index.js',
        assetFileNames: 'assets/index[extname]',
        codeSplitting: false,
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}', 'e2e/**/*.test.ts'],
    restoreMocks: true,
  },
});
