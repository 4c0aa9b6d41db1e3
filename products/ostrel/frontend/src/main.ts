import { createApp } from 'vue'
import './styles/fonts'
import './styles/base.css'
import App from './App.vue'
import { connectBridge } from './backend'
import { makeRouter } from './router'

async function boot() {
  // A development-only stand-in for the backend; never part of a production build.
  if (import.meta.env.MODE === 'fake' || (import.meta.env.DEV && new URLSearchParams(location.search).has('fake'))) {
    const { installFakeBackend } = await import('./dev/fakeBackend')
    installFakeBackend(new URLSearchParams(location.search))
  }
  // The browser shell's secret leaves the address bar before anything else reads it.
  connectBridge()
  const router = makeRouter()
  createApp(App).use(router).mount('#app')
}

void boot()
