import { copyFileSync, existsSync } from 'node:fs'
import { resolve } from 'node:path'
import vue from '@vitejs/plugin-vue'
import { defineConfig, type Plugin } from 'vitest/config'

// The asset server answers unknown paths with 200.html/404.html, so both must be the entry document.
function entryCopies(): Plugin {
  let outDir = 'dist'
  return {
    name: 'ostrel-entry-copies',
    apply: 'build',
    configResolved(config) {
      outDir = resolve(config.root, config.build.outDir)
    },
    closeBundle() {
      const index = resolve(outDir, 'index.html')
      if (!existsSync(index)) return
      for (const name of ['200.html', '404.html']) copyFileSync(index, resolve(outDir, name))
    },
  }
}

export default defineConfig(({ mode }) => ({
  base: './',
  plugins: [vue(), entryCopies()],
  build: {
    outDir: mode === 'fake' ? 'dist-fake' : 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
    target: 'es2020',
    chunkSizeWarningLimit: 1024,
  },
  test: {
    // Pure logic runs in node; the tests that mount screens ask for happy-dom themselves.
    environment: 'node',
    include: ['src/**/*.test.ts'],
  },
}))
