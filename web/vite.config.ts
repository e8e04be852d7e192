import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';

// The build writes where CMake asks (TAVO_WEB_OUT), so the source tree stays clean.
export default defineConfig({
  plugins: [react(), tailwindcss()],
  base: '/',
  build: {
    outDir: process.env.TAVO_WEB_OUT ?? 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    // One script bundle and one style sheet: the shell serves a fixed, small set of files.
    cssCodeSplit: false,
    rollupOptions: { output: { inlineDynamicImports: true } },
  },
  test: {
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    environment: 'node',
  },
});
