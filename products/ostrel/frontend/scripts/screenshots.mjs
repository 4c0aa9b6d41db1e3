#!/usr/bin/env node
// Screenshots of every screen at the window size (460 x 720) in headless Chromium.
//
//   node scripts/screenshots.mjs                 # against the built fake-backend page (dist-fake/)
//   node scripts/screenshots.mjs --url URL       # against a running executable: the `ui-url:` line
//                                                # printed by `ostrel --shell=browser`
//   options: --out DIR (default screenshots/), --only NAME-SUBSTRING
//
// With the fake page every scenario picks its backend behaviour through the query string
// (see src/dev/fakeBackend.ts). Against a real executable only the scenarios marked `real`
// run; they open their hash route (`realHash` where it differs) on the given URL and wait for
// a text that shows without a signed-in user (`realWait`).

import { createServer } from 'node:http'
import { existsSync, mkdirSync, readFileSync, statSync } from 'node:fs'
import { extname, join, resolve } from 'node:path'
import { execSync } from 'node:child_process'
import { chromium } from 'playwright-core'

const root = resolve(new URL('..', import.meta.url).pathname)
const args = process.argv.slice(2)
const opt = (name, dflt) => {
  const i = args.indexOf(name)
  return i >= 0 ? args[i + 1] : dflt
}
const realURL = opt('--url', '')
const outDir = resolve(opt('--out', join(root, 'screenshots')))
const only = opt('--only', '')

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
}

function serveStatic(dir) {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname)
    let file = join(dir, path === '/' ? 'index.html' : path)
    if (!file.startsWith(dir) || !existsSync(file) || statSync(file).isDirectory()) file = join(dir, '404.html')
    res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' })
    res.end(readFileSync(file))
  })
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server)))
}

const text = (page, t) => page.getByText(t, { exact: false }).first()

// name, query (fake backend switches), hash, steps
const scenarios = [
  { name: '01-onboarding', q: 'user=none', hash: '#/', real: true },
  { name: '02-login-email', q: 'user=none', hash: '#/login', real: true },
  {
    name: '03-login-email-invalid',
    q: 'user=none',
    hash: '#/login',
    real: true,
    steps: async (p) => p.getByPlaceholder('Электронная почта').fill('anime.fan@'),
  },
  {
    name: '04-login-email-invite',
    q: 'user=none&invite=1',
    hash: '#/login',
    steps: async (p) => p.getByPlaceholder('Электронная почта').fill('anime.fan@example.com'),
  },
  {
    name: '05-login-code-short',
    q: 'user=none',
    hash: '#/login',
    steps: async (p) => {
      await p.getByPlaceholder('Электронная почта').fill('anime.fan@example.com')
      await p.getByRole('button', { name: 'Отправить код', exact: true }).click()
      await p.getByPlaceholder('Код').waitFor()
      await p.getByPlaceholder('Код').pressSequentially('12a')
      await p.waitForTimeout(1200)
    },
  },
  {
    name: '06-login-code-long',
    q: 'user=none',
    hash: '#/login',
    steps: async (p) => {
      await p.getByPlaceholder('Электронная почта').fill('anime.fan@example.com')
      await p.getByRole('button', { name: 'Отправить код', exact: true }).click()
      await p.getByPlaceholder('Код').waitFor()
      await p.getByPlaceholder('Код').pressSequentially('12345')
    },
  },
  {
    name: '07-login-wrong-code',
    q: 'user=none',
    hash: '#/login',
    steps: async (p) => {
      await p.getByPlaceholder('Электронная почта').fill('anime.fan@example.com')
      await p.getByRole('button', { name: 'Отправить код', exact: true }).click()
      await p.getByPlaceholder('Код').fill('9999')
      await p.getByRole('button', { name: 'Продолжить' }).click()
      await text(p, 'Неверный код с почты').waitFor()
    },
  },
  {
    name: '08-login-send-failed',
    q: 'user=none&otpfail=1',
    hash: '#/login',
    steps: async (p) => {
      await p.getByPlaceholder('Электронная почта').fill('anime.fan@example.com')
      await p.getByRole('button', { name: 'Отправить код', exact: true }).click()
      await text(p, 'Произошла ошибка').waitFor()
    },
  },
  {
    name: '09-help-popup',
    q: 'user=none',
    hash: '#/login',
    real: true,
    steps: async (p) => {
      await p.getByRole('button', { name: 'Нужна помощь?' }).click()
      await p.getByRole('button', { name: 'Написать на почту' }).click()
      await p.waitForTimeout(500)
    },
  },
  { name: '10-dashboard-off', q: 'user=paid', hash: '#/', wait: 'ПОДКЛЮЧИТЬСЯ', real: true, realHash: '#/dashboard' },
  {
    name: '11-dashboard-connecting',
    q: 'user=paid&delay=700',
    hash: '#/',
    wait: 'ПОДКЛЮЧИТЬСЯ',
    steps: async (p) => {
      await p.getByRole('button', { name: 'ПОДКЛЮЧИТЬСЯ' }).click()
      await p.waitForTimeout(300)
    },
  },
  {
    name: '12-dashboard-on',
    q: 'user=paid',
    hash: '#/',
    wait: 'ПОДКЛЮЧИТЬСЯ',
    steps: async (p) => {
      await p.getByRole('button', { name: 'ПОДКЛЮЧИТЬСЯ' }).click()
      await text(p, 'ОТКЛЮЧИТЬСЯ').waitFor()
      await p.waitForTimeout(800)
    },
  },
  { name: '13-dashboard-one-kind-trial', q: 'user=trial&conns=1', hash: '#/', wait: 'ПОДКЛЮЧИТЬСЯ' },
  { name: '14-dashboard-three-kinds-hours', q: 'user=hours&conns=3', hash: '#/', wait: 'ПОДКЛЮЧИТЬСЯ' },
  {
    name: '15-dashboard-connect-failed',
    q: 'user=paid&connectfail=1',
    hash: '#/',
    wait: 'ПОДКЛЮЧИТЬСЯ',
    steps: async (p) => {
      await p.getByRole('button', { name: 'ПОДКЛЮЧИТЬСЯ' }).click()
      await text(p, 'Не удалось подключиться').waitFor()
    },
  },
  { name: '16-dashboard-expired', q: 'user=expired', hash: '#/', wait: 'Подписка истекла', settle: 700 },
  { name: '17-dashboard-trial-expired', q: 'user=trial_expired', hash: '#/', wait: 'Пробный период завершён', settle: 700 },
  { name: '18-dashboard-blocked', q: 'user=blocked', hash: '#/', wait: 'Доступ ограничен', settle: 700 },
  {
    name: '19-dashboard-sheet-dismissed',
    q: 'user=expired',
    hash: '#/',
    wait: 'Подписка истекла',
    steps: async (p) => {
      await p.locator('.sheet').waitFor()
      await p.waitForTimeout(700)
      await p.mouse.click(230, 150)
      await p.waitForTimeout(500)
    },
  },
  { name: '20-profile-paid', q: 'user=paid', hash: '#/profile', wait: 'Управление подпиской', real: true, realWait: 'Настройки' },
  { name: '21-profile-trial', q: 'user=trial', hash: '#/profile', wait: 'Пробный период' },
  { name: '22-profile-expired', q: 'user=expired', hash: '#/profile', wait: 'Ваш Premium истёк' },
  { name: '23-profile-blocked', q: 'user=blocked', hash: '#/profile', wait: 'Заблокирован' },
  {
    name: '24-profile-sign-out',
    q: 'user=paid',
    hash: '#/profile',
    wait: 'Управление подпиской',
    steps: async (p) => {
      await p.getByRole('button', { name: 'Выйти из аккаунта' }).click()
      await text(p, 'Уверены').waitFor()
      await p.waitForTimeout(300)
    },
  },
  { name: '25-settings', q: 'user=paid', hash: '#/settings', wait: 'Протокол', real: true, realWait: 'Настройки' },
  {
    name: '26-help',
    q: 'user=paid',
    hash: '#/help',
    wait: 'Подключение',
    real: true,
    realWait: 'Написать в поддержку',
    steps: async (p) => {
      if (await p.getByText('VPN не подключается').count()) await p.getByText('VPN не подключается').click()
    },
  },
  {
    name: '27-change-server',
    q: 'user=paid',
    hash: '#/help',
    wait: 'Сменить сервер',
    steps: async (p) => {
      await p.getByRole('button', { name: 'Сменить сервер' }).click()
      await p.waitForTimeout(400)
    },
  },
  {
    name: '28-change-server-error',
    q: 'user=paid&changefail=no_active_key',
    hash: '#/help',
    wait: 'Сменить сервер',
    steps: async (p) => {
      await p.getByRole('button', { name: 'Сменить сервер' }).click()
      await p.locator('.popup').getByRole('button', { name: 'Сменить сервер' }).click()
      await text(p, 'Не удалось сменить сервер').waitFor()
    },
  },
  { name: '29-support', q: 'user=paid', hash: '#/support', wait: 'Поддержка', real: true },
  {
    name: '30-support-copied',
    q: 'user=paid',
    hash: '#/support',
    wait: 'Поддержка',
    steps: async (p) => {
      await p.getByRole('button', { name: 'Скопировать информацию' }).click()
      await text(p, 'Информация скопирована').waitFor()
    },
  },
  { name: '31-install-progress', q: 'user=none&install=1', hash: '#/', wait: 'Загружено: 37.5%' },
  { name: '32-install-error', q: 'user=none&install=1&installfail=1', hash: '#/', wait: 'Ошибка установки' },
  { name: '33-required-update', q: 'user=paid&required=1', hash: '#/', wait: 'Обновите приложение' },
  { name: '34-available-update', q: 'user=paid&update=1', hash: '#/', wait: 'Доступна новая версия' },
  {
    name: '35-update-applying',
    q: 'user=paid&update=1',
    hash: '#/',
    wait: 'Доступна новая версия',
    steps: async (p) => {
      await p.getByRole('button', { name: 'Обновить' }).click()
      await text(p, 'Распаковываем').waitFor()
    },
  },
  { name: '36-not-found', q: 'user=paid', hash: '#/nowhere', wait: 'Страница не найдена', real: true },
]

async function main() {
  let base = realURL
  let server = null
  if (!base) {
    if (!existsSync(join(root, 'dist-fake', 'index.html')) || args.includes('--rebuild')) {
      execSync('npx vite build --mode fake', { cwd: root, stdio: 'inherit' })
    }
    server = await serveStatic(join(root, 'dist-fake'))
    base = `http://127.0.0.1:${server.address().port}/`
  }
  mkdirSync(outDir, { recursive: true })
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  })
  let failed = 0
  try {
    for (const s of scenarios) {
      if (only && !s.name.includes(only)) continue
      if (realURL && !s.real) continue
      const context = await browser.newContext({ viewport: { width: 460, height: 720 }, locale: 'ru-RU' })
      const page = await context.newPage()
      const errors = []
      page.on('pageerror', (e) => errors.push(String(e)))
      let url
      if (realURL) {
        const u = new URL(realURL)
        u.hash = s.realHash ?? s.hash
        url = u.toString()
      } else {
        url = `${base}?fake=1&${s.q}${s.hash}`
      }
      try {
        await page.goto(url)
        await page.evaluate(() => document.fonts.ready)
        const wait = realURL ? (s.realWait ?? s.wait) : s.wait
        if (wait) await text(page, wait).waitFor({ timeout: 8000 })
        else await page.waitForTimeout(700)
        if (s.steps) await s.steps(page)
        await page.waitForTimeout(s.settle ?? 350)
        await page.screenshot({ path: join(outDir, `${s.name}.png`) })
        console.log(`ok   ${s.name}${errors.length ? `  page errors: ${errors.join('; ')}` : ''}`)
        if (errors.length) failed++
      } catch (err) {
        failed++
        await page.screenshot({ path: join(outDir, `${s.name}-FAILED.png`) }).catch(() => {})
        console.log(`FAIL ${s.name}: ${String(err).split('\n')[0]}`)
      }
      await context.close()
    }
  } finally {
    await browser.close()
    server?.close()
  }
  console.log(`screenshots in ${outDir}; ${failed} failed`)
  process.exitCode = failed ? 1 : 0
}

await main()
