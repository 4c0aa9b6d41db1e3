#!/usr/bin/env node
// End-to-end tests of the page: the real executable in browser-shell mode against the service
// simulator, driven by headless Chromium.
//
//   node run.mjs --ostrel PATH --devservice PATH --frontend DIR --out DIR [--flow NAME|all]
//
// Every flow gets its own simulator (in the rig, the rig's), its own executable and its own
// private HOME/APPDATA/XDG folders in a temporary folder; a screenshot of every screen it visits
// goes to --out/<flow>/.
// As root the run moves into private network and process namespaces first (see harness.mjs).
// Exit status: 0 passed, 1 failed, 77 skipped (the reason is printed).
// E2E_UI_TIMELINE=1 prints when the simulator, browser, executable and page are up.
//
// The connect flow needs a real tunnel and runs only inside the namespace rig: connect-rig.sh
// builds it and starts this script in the client namespace with OSTREL_E2E_RIG set to the
// simulator's fixed code. `--flow all` leaves it out elsewhere; in the rig it is all there is.

import { spawnSync } from 'node:child_process'
import { chmodSync, copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { dirname, join, resolve } from 'node:path'
import {
  App,
  SIM_PORT,
  SKIP,
  RIG_CLIENT_IP,
  RIG_SIM_URL,
  RigSimulator,
  Simulator,
  Skip,
  bringUpLoopback,
  callerAddress,
  inRig,
  killAll,
  loadPlaywright,
  makeRoot,
  makeUserDirs,
  parseArgs,
  pidsOfExe,
  portFree,
  reexecIsolated,
  removeRoot,
} from './harness.mjs'
import { vlessConnect } from './vless-flow.mjs'
import { contrastProblems } from './contrast.mjs'

const isolatedStatus = await reexecIsolated()
if (isolatedStatus !== null) process.exit(isolatedStatus)

const args = parseArgs(process.argv.slice(2))
const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium'
const WAIT = 10000
// Bringing a tunnel up or down: key download, TUN device, routes, resolver, first handshake, on a
// loaded two-core machine.
const TUNNEL_WAIT = 60000
// The rig's watcher checks once a minute; a refresh may wait for most of one period.
const REFRESH_WAIT = 100000

// ---- page helpers ----

const byText = (page, text) => page.getByText(text, { exact: true }).first()
const button = (page, name) => page.getByRole('button', { name, exact: true })

async function see(page, text, timeout = WAIT) {
  await byText(page, text).waitFor({ timeout })
}

async function seeNot(page, text) {
  if (await byText(page, text).isVisible()) throw new Error(`"${text}" is shown but should not be`)
}

async function hashIs(page, hash, timeout = WAIT) {
  await page.waitForFunction((h) => location.hash === h, hash, { timeout })
}

function check(cond, message) {
  if (!cond) throw new Error(message)
}

async function until(what, fn, timeout = WAIT) {
  const end = Date.now() + timeout
  let last
  for (;;) {
    try {
      last = await fn()
      if (last) return last
    } catch (err) {
      last = err
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last})`)
    await new Promise((r) => setTimeout(r, 150))
  }
}

// Waits until the simulator sees the client's traffic come from `address`.
function simulatorSees(address, what) {
  return until(
    what,
    async () => {
      const a = await callerAddress(RIG_SIM_URL)
      if (a !== address) throw new Error(`it sees ${a}`)
      return a
    },
    WAIT,
  )
}

// An active paid request whose time left reads "Осталось 10 дней".
function paidAccount(email) {
  return {
    email,
    simplified_status: 'paid',
    paid_until: new Date(Date.now() + (10 * 24 + 6) * 3600 * 1000).toISOString().replace(/\.\d+Z$/, 'Z'),
  }
}

// ---- a flow's world ----

class World {
  constructor(name, pw, opts) {
    this.name = name
    this.pw = pw
    this.opts = opts
    this.root = makeRoot(`ostrel-e2e-ui-${name}-`)
    this.dirs = makeUserDirs(join(this.root, 'user'))
    this.shotDir = join(opts.out, name)
    rmSync(this.shotDir, { recursive: true, force: true })
    mkdirSync(this.shotDir, { recursive: true })
    this.shots = 0
    if (inRig()) {
      this.otp = process.env.OSTREL_E2E_RIG
      this.sim = new RigSimulator(process.env.OSTREL_E2E_RIG_ADMIN)
    } else {
      this.otp = String(1000 + Math.floor(Math.random() * 9000))
      // Update archives are made from the executable under test, signed as the build signs it.
      const updates = opts.signingKey ? ['--update-exe', opts.ostrel, '--signing-key', opts.signingKey] : []
      this.sim = new Simulator(opts.devservice, this.root, this.otp, updates)
    }
    this.app = new App(opts.ostrel, this.dirs, this.sim.base, this.root)
    this.pageErrors = []
  }

  // The browser starts while the simulator does: its launch is the slowest step.
  async start() {
    this.t0 = Date.now()
    // Nothing waits for the browser until the first page opens.
    this.browserUp = this.launchBrowser().then(() => this.mark('browser up'))
    this.browserUp.catch(() => {})
    await this.sim.start()
    this.mark('simulator up')
  }

  mark(what) {
    if (process.env.E2E_UI_TIMELINE) console.log(`  +${((Date.now() - this.t0) / 1000).toFixed(1)} s ${what}`)
  }

  async launchBrowser() {
    this.context = await this.pw.chromium.launchPersistentContext(join(this.root, 'chromium-profile'), {
      executablePath: CHROMIUM,
      headless: true,
      args: [
        '--headless',
        '--no-sandbox',
        '--disable-gpu',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
      viewport: { width: 460, height: 720 },
      locale: 'ru-RU',
    })
    this.page = this.context.pages()[0] ?? (await this.context.newPage())
    this.consoleErrors = []
    this.page.on('pageerror', (e) => this.pageErrors.push(String(e)))
    this.page.on('response', (r) => {
      if (r.status() >= 400) this.consoleErrors.push(`HTTP ${r.status()} for ${r.url().replace(/secret=[^&]*/, 'secret=…')}`)
    })
    this.page.on('console', (m) => {
      if (m.type() === 'error') this.consoleErrors.push(m.text())
    })
  }

  async openApp() {
    const [url] = await Promise.all([this.app.start().then((u) => (this.mark('executable up'), u)), this.browserUp])
    await this.page.goto(url)
    await this.page.evaluate(() => document.fonts.ready)
    this.mark('page loaded')
    return this.page
  }

  async restartApp() {
    await this.app.stop()
    return this.openApp()
  }

  async shot(name) {
    this.shots++
    // Let transitions settle so the picture shows the screen, not a fade.
    await this.page.waitForTimeout(300)
    await this.page.screenshot({ path: join(this.shotDir, `${String(this.shots).padStart(2, '0')}-${name}.png`) })
  }

  async close(failed) {
    const network = failed && inRig() ? clientNetwork() : ''
    await this.browserUp?.catch(() => {})
    if (failed && this.page) {
      await this.page
        .screenshot({ path: join(this.shotDir, `${String(this.shots + 1).padStart(2, '0')}-FAILED.png`) })
        .catch(() => {})
    }
    await this.context?.close().catch(() => {})
    await this.app.stop().catch(() => {})
    await this.sim.proc?.stop().catch(() => {})
    if (failed) {
      console.log(`--- ostrel output (last lines) ---\n${this.app.proc?.tail(60) ?? ''}`)
      if (this.sim.proc) console.log(`--- devservice output (last lines) ---\n${this.sim.proc.tail(30)}`)
      if (this.consoleErrors?.length) console.log(`--- page console errors ---\n${this.consoleErrors.join('\n')}`)
      if (network) console.log(`--- client namespace network (at the failure) ---\n${network}`)
    }
    removeRoot(this.root)
  }

  // Onboarding -> sign-in -> main screen, with the code the simulator issued.
  async signIn(email, { shots = false } = {}) {
    const p = this.page
    await see(p, 'VPN для любителей аниме, манги и хентая')
    if (shots) await this.shot('onboarding')
    await button(p, 'Продолжить').click()
    await hashIs(p, '#/login')
    await this.sendCode(email, { shots })
    const issued = await this.sim.admin(`otp?email=${encodeURIComponent(email)}`)
    check(issued.code === this.otp, `simulator issued ${issued.code}, expected ${this.otp}`)
    await p.getByPlaceholder('Код', { exact: true }).fill(issued.code)
    if (shots) await this.shot('login-code-typed')
    await button(p, 'Продолжить').click()
    await hashIs(p, '#/dashboard')
    await button(p, 'ПОДКЛЮЧИТЬСЯ').waitFor({ timeout: WAIT })
  }

  async sendCode(email, { shots = false } = {}) {
    const p = this.page
    await see(p, 'Введите ваш e-mail')
    await p.getByPlaceholder('Электронная почта').fill(email)
    if (shots) await this.shot('login-email')
    await button(p, 'Отправить код').click()
    await see(p, 'Введите код')
    await see(p, email)
  }
}

// The client namespace's addresses, rules, routes and resolver file: what connecting changes
// and disconnecting must put back. A failed rig flow shows it (with the route to the simulator)
// next to the logs.
function clientNetwork({ state = false } = {}) {
  const cmds = [
    ['ip', '-br', 'addr'],
    ['ip', 'rule'],
    ['ip', 'route', 'show', 'table', 'all'],
  ]
  if (!state) cmds.push(['ip', 'route', 'get', '198.18.0.1'])
  const out = cmds.map((cmd) => {
    const r = spawnSync(cmd[0], cmd.slice(1), { encoding: 'utf8' })
    return `$ ${cmd.join(' ')}\n${(r.stdout || '') + (r.stderr || '')}`.trimEnd()
  })
  let resolv
  try {
    resolv = readFileSync('/etc/resolv.conf', 'utf8')
  } catch (err) {
    resolv = `(${err.code || err.message})`
  }
  out.push(`$ cat /etc/resolv.conf\n${resolv}`.trimEnd())
  return out.join('\n')
}

// ---- flows ----

const flows = {
  // Onboarding, sign-in with the simulator's code, the main screen with the backend's tunnel
  // status, and the stored user taking the next start straight to the main screen.
  async signin(w) {
    const email = 'signin@example.com'
    await w.sim.admin('accounts', paidAccount(email))
    const p = await w.openApp()
    await see(p, '7 дней бесплатно для новых пользователей после регистрации')
    await see(p, 'Осталось 29:59')
    await button(p, 'Продолжить').click()
    await see(p, 'Мы отправим код для активации приложения')
    // The simulator's product configuration switches the invite-code field on.
    await p.getByPlaceholder('Код приглашения').waitFor({ timeout: WAIT })
    check(await button(p, 'Отправить код').isDisabled(), '"Отправить код" is enabled with an empty e-mail')
    await p.getByPlaceholder('Электронная почта').fill('signin@example')
    // A half-typed address is judged when the user leaves the field, not at each letter.
    await seeNot(p, 'Пожалуйста, введите правильный e-mail')
    await p.getByPlaceholder('Электронная почта').blur()
    await see(p, 'Пожалуйста, введите правильный e-mail')
    check(await button(p, 'Отправить код').isDisabled(), '"Отправить код" is enabled with an invalid e-mail')
    await w.shot('login-email-invalid')
    await button(p, 'Назад').click()
    await hashIs(p, '#/')
    await w.signIn(email, { shots: true })
    await hashIs(p, '#/dashboard')
    // The page asks for the code with the fixed reason and, with the invite field left empty, no referral.
    check(
      w.sim.proc.log.includes(`one-time code for ${email}: ${w.otp} (reason mobile_request, referral )`),
      'the simulator did not see a code request with reason "mobile_request" and an empty referral',
    )
    await see(p, 'Осталось 10 дней')
    await see(p, 'Продлить Premium')
    await see(p, 'Помощь')
    await see(p, 'Профиль')
    // The backend reports no tunnel: the screen stays off with the button enabled.
    await p.waitForTimeout(2500) // one status poll
    check(await button(p, 'ПОДКЛЮЧИТЬСЯ').isEnabled(), 'the power button is disabled for an active request')
    await see(p, '接続')
    const line = await p.getByText(/^v1\.1\.0\.75( d: .{4})?$/).first().textContent({ timeout: WAIT })
    check(/ d: .{4}$/.test(line), `title bar line "${line}" carries no device part`)
    await w.shot('dashboard')

    const stored = w.app.readJSON('userdata.json')
    check(stored && JSON.stringify(stored).includes('signin@example.com'), `userdata.json does not hold the user: ${JSON.stringify(stored)}`)

    await w.restartApp()
    await hashIs(p, '#/dashboard', 15000)
    await see(p, 'Осталось 10 дней')
    await w.shot('dashboard-after-restart')
  },

  // A wrong code keeps the code step and the typed code; digits only; length messages.
  async 'wrong-code'(w) {
    const email = 'wrong.code@example.com'
    const p = await w.openApp()
    await see(p, 'VPN для любителей аниме, манги и хентая')
    await button(p, 'Продолжить').click()
    await w.sendCode(email)
    const field = p.getByPlaceholder('Код', { exact: true })
    await field.pressSequentially('12a3')
    check((await field.inputValue()) === '123', `code field holds "${await field.inputValue()}" after typing 12a3`)
    await field.blur()
    await see(p, 'Код слишком короткий. Длина кода минимум 4 символа')
    check(await button(p, 'Продолжить').isDisabled(), '"Продолжить" is enabled with 3 digits')
    await w.shot('code-too-short')
    await field.pressSequentially('45')
    await see(p, 'Код слишком длинный. Длина кода 4 символа')
    check(await button(p, 'Продолжить').isDisabled(), '"Продолжить" is enabled with 5 digits')
    await w.shot('code-too-long')

    const wrong = String(((Number(w.otp) - 1000 + 1) % 9000) + 1000)
    await field.fill(wrong)
    await button(p, 'Продолжить').click()
    await see(p, 'Неверный код с почты')
    await w.shot('code-wrong')
    check((await field.inputValue()) === wrong, 'the wrong code was not kept in the field')
    check((await field.getAttribute('aria-invalid')) === 'true', 'the refused code is not marked in its field')
    await see(p, 'Введите код')
    check((await p.evaluate(() => location.hash)) === '#/login', 'a wrong code left the sign-in screen')
    check(w.app.readJSON('userdata.json')?.public_request_id ? false : true, 'a wrong code stored a user')

    // The right code still works afterwards.
    await field.fill(w.otp)
    await button(p, 'Продолжить').click()
    await hashIs(p, '#/dashboard')
    await button(p, 'ПОДКЛЮЧИТЬСЯ').waitFor({ timeout: WAIT })
  },

  // The resend button counts down from 38 seconds, then sends a new code and starts again.
  async resend(w) {
    const email = 'resend@example.com'
    const p = await w.openApp()
    await see(p, 'VPN для любителей аниме, манги и хентая')
    await button(p, 'Продолжить').click()
    await see(p, 'Введите ваш e-mail')
    await p.getByPlaceholder('Код приглашения').fill('FRIEND-42')
    await w.sendCode(email)
    const resend = p.locator('button.resend')
    const label = async () => (await resend.textContent()).trim()
    const first = await label()
    const m = first.match(/^Отправить код повторно через (\d+) сек\.$/)
    check(m && Number(m[1]) >= 35 && Number(m[1]) <= 38, `resend label right after sending: "${first}"`)
    check(await resend.isDisabled(), 'the resend button is enabled during the countdown')
    await w.shot('resend-countdown')
    await p.waitForTimeout(3000)
    const later = (await label()).match(/через (\d+) сек\./)
    check(later && Number(later[1]) <= Number(m[1]) - 2, `countdown did not advance: "${first}" -> "${await label()}"`)
    check((await w.sim.hits('/client-api/v1/request-email-verification')) === 1, 'one code request expected so far')

    await until('the resend label "Отправить код повторно"', async () => (await label()) === 'Отправить код повторно', 45000)
    check(await resend.isEnabled(), 'the resend button stays disabled after the countdown')
    await w.shot('resend-ready')
    await resend.click()
    await until('a second code request at the simulator', async () => (await w.sim.hits('/client-api/v1/request-email-verification')) === 2)
    check(
      (w.sim.proc.log.match(/reason mobile_request, referral FRIEND-42\)/g) ?? []).length === 2,
      'both code requests should carry the typed invite code as the referral',
    )
    await until('the countdown to start again', async () => /^Отправить код повторно через 3[5-8] сек\.$/.test(await label()))
    await see(p, 'Введите код')

    // Back from the code step: the e-mail step, empty.
    await button(p, 'Назад').click()
    await see(p, 'Введите ваш e-mail')
    check((await p.getByPlaceholder('Электронная почта').inputValue()) === '', 'the e-mail field is not empty after back')
  },

  // Sign-out from the profile: confirmation card, "Отменить" keeps the user, "Выйти" clears it.
  async 'sign-out'(w) {
    const email = 'sign.out@example.com'
    await w.sim.admin('accounts', paidAccount(email))
    const p = await w.openApp()
    await w.signIn(email)
    await p.getByRole('link', { name: 'Профиль' }).click()
    await hashIs(p, '#/profile')
    await see(p, email)
    await see(p, 'Premium')
    await see(p, 'Управление подпиской')
    await w.shot('profile')
    await button(p, 'Выйти из аккаунта').click()
    await see(p, 'Уверены, что хотите выйти из аккаунта?')
    await w.shot('sign-out-confirm')
    await button(p, 'Отменить').click()
    await byText(p, 'Уверены, что хотите выйти из аккаунта?').waitFor({ state: 'hidden', timeout: WAIT })
    check((await p.evaluate(() => location.hash)) === '#/profile', '"Отменить" left the profile')
    check(w.app.readJSON('userdata.json')?.public_request_id, '"Отменить" cleared the stored user')

    await button(p, 'Выйти из аккаунта').click()
    await button(p, 'Выйти').click()
    await hashIs(p, '#/login')
    await see(p, 'Введите ваш e-mail')
    await w.shot('signed-out')
    const stored = w.app.readJSON('userdata.json')
    check(!stored?.public_request_id, `the stored user survived sign-out: ${JSON.stringify(stored)}`)

    // The next start has nobody to show: onboarding stays.
    await w.restartApp()
    await see(p, 'VPN для любителей аниме, манги и хентая')
    await p.waitForTimeout(2000)
    check((await p.evaluate(() => location.hash)) === '#/', 'a signed-out start left onboarding')
  },

  // A setting changed on the settings screen is stored and shown again after a restart.
  async 'settings-restart'(w) {
    const cfg = await w.sim.productConfig()
    cfg.settings = [
      {
        key: 'vpn_type',
        type: 'select',
        title: 'Протокол',
        description: 'Способ подключения',
        default_value: 'awg',
        select_options: [
          { label: 'AmneziaWG', value: 'awg' },
          { label: 'VLESS', value: 'vless' },
        ],
      },
      { key: 'auto_connect', type: 'toggle', title: 'Автоподключение', description: 'При запуске', default_value: 'false' },
      { key: 'hidden_kind', type: 'number', title: 'Невидимая', default_value: '1' },
    ]
    await w.sim.admin('document', { product: 'ostrel', kind: 'config', body: JSON.stringify(cfg) })
    const email = 'settings@example.com'
    await w.sim.admin('accounts', paidAccount(email))
    const p = await w.openApp()
    await w.signIn(email)
    await p.getByRole('link', { name: 'Профиль' }).click()
    await p.getByText('Настройки', { exact: true }).first().click()
    await hashIs(p, '#/settings')
    await see(p, 'Протокол')
    await see(p, 'Автоподключение')
    await seeNot(p, 'Невидимая')
    const option = (name) => p.locator('button.option', { hasText: name })
    const toggle = p.getByRole('switch', { name: 'Автоподключение' })
    check(await option('AmneziaWG').evaluate((e) => e.classList.contains('active')), 'the default option is not active')
    check((await toggle.getAttribute('aria-checked')) === 'false', 'the toggle starts on')
    await w.shot('settings-defaults')

    await option('VLESS').click()
    await toggle.click()
    check(await option('VLESS').evaluate((e) => e.classList.contains('active')), 'the chosen option is not active')
    check((await toggle.getAttribute('aria-checked')) === 'true', 'the toggle did not switch on')
    await w.shot('settings-changed')
    await until('preferences.json to hold both values', async () => {
      const v = w.app.readJSON('preferences.json')?.setting_values
      return v?.vpn_type === 'vless' && v?.auto_connect === 'true'
    })

    await w.restartApp()
    await hashIs(p, '#/dashboard', 15000)
    await p.evaluate(() => (location.hash = '#/settings'))
    await see(p, 'Протокол')
    await until('the stored option to be active', () => option('VLESS').evaluate((e) => e.classList.contains('active')))
    check(!(await option('AmneziaWG').evaluate((e) => e.classList.contains('active'))), 'both options active after restart')
    check((await toggle.getAttribute('aria-checked')) === 'true', 'the toggle is off after restart')
    await w.shot('settings-after-restart')
  },

  // The help catalogue, the change-server offer and the support screen with their navigation.
  async 'help-support'(w) {
    const email = 'help@example.com'
    await w.sim.admin('accounts', paidAccount(email))
    const p = await w.openApp()
    await w.signIn(email)
    await p.getByRole('link', { name: 'Помощь' }).click()
    await hashIs(p, '#/help')
    await see(p, 'Собрали ответы на самые частые вопросы. Если вы не нашли свой — напишите нам.')
    await see(p, 'Подключение')
    await see(p, 'VPN не подключается')
    check(!(await p.getByText('Проверьте интернет.', { exact: false }).isVisible()), 'an answer is open before a click')
    await p.getByText('VPN не подключается', { exact: true }).click()
    await p.getByText('Попробуйте другую страну.', { exact: false }).first().waitFor({ timeout: WAIT })
    await p.getByText('Низкая скорость', { exact: true }).click()
    await p.getByText('https://example.org/help/speed').first().waitFor({ timeout: WAIT })
    await w.shot('help-open-answers')
    await p.getByText('VPN не подключается', { exact: true }).click()
    await p.getByText('Попробуйте другую страну.', { exact: false }).first().waitFor({ state: 'hidden', timeout: WAIT })

    // The simulator enables and offers a server change.
    await button(p, 'Сменить сервер').waitFor({ timeout: WAIT })
    await button(p, 'Сменить сервер').click()
    await see(p, 'Смена сервера')
    await p.getByText('Большинство неполадок решаются сменой сервера.', { exact: false }).first().waitFor({ timeout: WAIT })
    await p.getByText('Менять сервер можно раз в день — перед этим мы отключим VPN.', { exact: false }).first().waitFor({ timeout: WAIT })
    await w.shot('change-server-popup')
    await p.mouse.click(230, 200) // the backdrop closes it
    await byText(p, 'Смена сервера').waitFor({ state: 'hidden', timeout: WAIT })

    await button(p, 'Написать в поддержку').click()
    await hashIs(p, '#/support')
    await see(p, 'Поддержка')
    await p.getByText('может понадобиться отладочная информация.', { exact: false }).first().waitFor({ timeout: WAIT })
    await p.getByText('информация вставится автоматически.', { exact: false }).first().waitFor({ timeout: WAIT })
    await button(p, 'Скопировать информацию').waitFor({ timeout: WAIT })
    await button(p, 'Открыть чат с поддержкой').waitFor({ timeout: WAIT })
    await w.shot('support')

    await button(p, 'Открыть чат с поддержкой').click()
    await see(p, 'Нужна помощь?')
    await button(p, 'Открыть чат поддержки').waitFor({ timeout: WAIT })
    await button(p, 'Написать в телеграм').waitFor({ timeout: WAIT })
    await button(p, 'Написать на почту').waitFor({ timeout: WAIT })
    await w.shot('help-popup')
    await p.mouse.click(230, 120)
    await byText(p, 'Нужна помощь?').waitFor({ state: 'hidden', timeout: WAIT })

    // Back arrows: support -> help -> main screen.
    await button(p, 'Назад').click()
    await hashIs(p, '#/help')
    await button(p, 'Назад').click()
    await hashIs(p, '#/dashboard')
  },

  // Copying support information and the support e-mail: through the shell's clipboard, confirmed
  // by the page's notifications.
  async 'support-copy'(w) {
    const email = 'copy@example.com'
    const account = await w.sim.admin('accounts', paidAccount(email))
    const p = await w.openApp()
    await w.context.grantPermissions(['clipboard-read', 'clipboard-write'])
    await w.signIn(email)
    await p.evaluate(() => (location.hash = '#/support'))
    await see(p, 'Поддержка')
    await button(p, 'Скопировать информацию').click()
    const ok = byText(p, 'Информация скопирована')
    const bad = byText(p, 'Не удалось скопировать информацию')
    await ok.or(bad).waitFor({ timeout: WAIT })
    await w.shot('support-copy-result')
    if (await bad.isVisible()) {
      const why = w.app.proc.log.match(/copy support info error [^\n]*/)?.[0] ?? '(no log line)'
      throw new Error(`copying the support information failed: the page shows "Не удалось скопировать информацию"; backend log: ${why}`)
    }

    // Where the shell hands the text to the browser's clipboard, it must be the support information.
    const clip = await p.evaluate(() => navigator.clipboard.readText()).catch(() => '')
    if (clip) check(clip.includes(account.public_request_id), `the clipboard holds no request id: ${clip}`)

    await button(p, 'Открыть чат с поддержкой').click()
    await see(p, 'Нужна помощь?')
    await button(p, 'Написать на почту').click()
    await see(p, 'Почта скопирована в буфер обмена')
    // The toast of the first copy, still shown, leaves the popup's own line readable.
    const line = await byText(p, 'Почта скопирована в буфер обмена').boundingBox()
    for (const t of await p.locator('.toast').all()) {
      const b = await t.boundingBox()
      if (!b) continue
      const overlap = b.x < line.x + line.width && line.x < b.x + b.width && b.y < line.y + line.height && line.y < b.y + b.height
      check(!overlap, `a toast ${JSON.stringify(b)} covers the popup's line ${JSON.stringify(line)}`)
    }
    const mail = await p.evaluate(() => navigator.clipboard.readText()).catch(() => '')
    if (mail && mail !== clip) check(mail === 'support@ostrel.example', `the clipboard holds "${mail}", not the support e-mail`)
    await w.shot('support-email-copied')
  },

  // An expired request: the blocked state with the expired sheet; a request blocked by status
  // shows the restricted sheet that leads to support.
  async expired(w) {
    const email = 'expired@example.com'
    const account = await w.sim.admin('accounts', paidAccount(email))
    const p = await w.openApp()
    await w.signIn(email)
    await see(p, 'Осталось 10 дней')

    await w.sim.admin('expire', { public_request_id: account.public_request_id })
    // Opening the profile refreshes the request from the service.
    await p.getByRole('link', { name: 'Профиль' }).click()
    await see(p, 'Ваш Premium истёк')
    await see(p, 'Premium истёк')
    await see(p, 'Выбрать тариф')
    await w.shot('profile-expired')
    await button(p, 'Назад').click()
    await hashIs(p, '#/dashboard')

    const sheet = p.locator('.sheet')
    await sheet.waitFor({ timeout: WAIT })
    await sheet.getByText('Подписка истекла', { exact: true }).waitFor({ timeout: WAIT })
    await sheet.getByRole('button', { name: 'Посмотреть тарифы' }).waitFor({ timeout: WAIT })
    check(await button(p, 'ПОДКЛЮЧИТЬСЯ').isDisabled(), 'the power button is enabled in the blocked state')
    await w.shot('dashboard-expired-sheet')
    check(w.app.readJSON('userdata.json')?.simplified_status === 'expired', 'the stored user was not refreshed to "expired"')

    // A click outside the sheet dismisses it; the state stays blocked.
    await p.mouse.click(230, 60)
    await sheet.waitFor({ state: 'hidden', timeout: WAIT })
    await p.locator('.panel').getByText('Подписка истекла', { exact: true }).waitFor({ timeout: WAIT })
    await p.locator('.panel').getByRole('button', { name: /Посмотреть тарифы/ }).waitFor({ timeout: WAIT })
    await p.waitForTimeout(2500) // a status poll must not bring the state back
    check(await button(p, 'ПОДКЛЮЧИТЬСЯ').isDisabled(), 'the power button became enabled after dismissing the sheet')
    await w.shot('dashboard-expired-dismissed')

    // Reopening the screen shows the sheet again.
    await p.getByRole('link', { name: 'Помощь' }).click()
    await hashIs(p, '#/help')
    await p.evaluate(() => (location.hash = '#/dashboard'))
    await sheet.waitFor({ timeout: WAIT })

    // Blocked by status with time still left: access restricted, the way out is support.
    const future = new Date(Date.now() + 5 * 24 * 3600 * 1000).toISOString().replace(/\.\d+Z$/, 'Z')
    await w.sim.admin('account', { public_request_id: account.public_request_id, simplified_status: 'blocked', paid_until: future })
    await p.reload()
    await hashIs(p, '#/dashboard', 15000)
    await sheet.getByText('Доступ ограничен', { exact: true }).waitFor({ timeout: WAIT })
    check(await button(p, 'ПОДКЛЮЧИТЬСЯ').isDisabled(), 'the power button is enabled for a blocked request')
    await w.shot('dashboard-blocked-sheet')
    await sheet.getByRole('button', { name: 'Написать в поддержку' }).click()
    await hashIs(p, '#/support')
  },

  // What a new user meets beyond the main paths: the icon and the shipped body font, the code
  // step with a long address, toasts clear of the back arrow and title, the simulator's
  // seven-day trial, a readable version line, the simulator's settings, and links that open in
  // a new tab of the browser (only for the schemes the native shell opens).
  async 'page-details'(w) {
    const cfg = await w.sim.productConfig()
    const supportTarget = `${w.sim.base}/support-link-target`
    await w.sim.admin('document', { product: 'ostrel', kind: 'config', body: JSON.stringify({ ...cfg, support_link: supportTarget }) })
    const p = await w.openApp()
    check(!p.url().includes('secret'), `the page address still shows the secret: ${p.url()}`)
    const icon = await p.evaluate(async () => {
      const link = document.querySelector('link[rel="icon"]')
      if (!link) return null
      const r = await fetch(link.href)
      return { status: r.status, type: r.headers.get('content-type') }
    })
    check(icon?.status === 200 && icon.type === 'image/svg+xml', `favicon: ${JSON.stringify(icon)}`)
    const font = await p.evaluate(async () => {
      await document.fonts.ready
      return {
        family: getComputedStyle(document.body).fontFamily,
        loaded: [...document.fonts].filter((f) => f.family.replace(/"/g, '') === 'Inter' && f.status === 'loaded').length,
      }
    })
    check(/^"?Inter"?,/.test(font.family), `body font is ${font.family}`)
    check(font.loaded > 0, 'no face of the shipped body font was loaded')

    const email = 'a.really.long.address.to.see.that.it.wraps.inside.the.card@subdomain.example-domain.com'
    await see(p, 'VPN для любителей аниме, манги и хентая')
    await button(p, 'Продолжить').click()
    await w.sendCode(email)
    await until('the code field to have the focus', () =>
      p.evaluate(() => document.activeElement?.getAttribute('placeholder') === 'Код'),
    )
    const addr = await p.locator('b.email').boundingBox()
    const width = p.viewportSize().width
    check(addr && addr.x >= 0 && addr.x + addr.width <= width, `the e-mail runs off the card: ${JSON.stringify(addr)}`)
    check(
      await p.evaluate(() => document.scrollingElement.scrollWidth <= window.innerWidth),
      'the code step is wider than the window',
    )
    await w.shot('code-step-long-email')

    // A toast covers neither the back arrow nor the title.
    const wrong = String(((Number(w.otp) - 1000 + 1) % 9000) + 1000)
    await p.getByPlaceholder('Код', { exact: true }).fill(wrong)
    await button(p, 'Продолжить').click()
    const toast = p.locator('.toast', { hasText: 'Неверный код с почты' })
    await toast.waitFor({ timeout: WAIT })
    await p.waitForTimeout(400) // its slide-in
    const t = await toast.boundingBox()
    for (const [what, box] of [
      ['the back arrow', await button(p, 'Назад').boundingBox()],
      ['the title', await byText(p, 'Введите код').boundingBox()],
    ]) {
      const overlap = t.x < box.x + box.width && box.x < t.x + t.width && t.y < box.y + box.height && box.y < t.y + t.height
      check(!overlap, `the toast ${JSON.stringify(t)} covers ${what} ${JSON.stringify(box)}`)
    }
    await w.shot('toast')

    await p.getByPlaceholder('Код', { exact: true }).fill(w.otp)
    await button(p, 'Продолжить').click()
    await hashIs(p, '#/dashboard')
    // The simulator gives a new user the trial the onboarding promised.
    await see(p, 'Осталось 7 дней')

    // The version line reads at 4.5:1 or better on every stop of both main-screen backgrounds.
    const contrast = await p.evaluate(() => {
      const rgb = (c) => {
        const hex = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(c.trim())
        if (hex) return [1, 2, 3].map((i) => parseInt(hex[i], 16)).concat(1)
        const m = /rgba?\(([^)]*)\)/.exec(c)
        const v = m[1].split(',').map(Number)
        return [v[0], v[1], v[2], v.length > 3 ? v[3] : 1]
      }
      const lum = ([r, g, b]) => {
        const f = (x) => ((x /= 255) <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4)
        return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b)
      }
      const ratio = (a, b) => {
        const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x)
        return (hi + 0.05) / (lo + 0.05)
      }
      const el = [...document.querySelectorAll('header *')].find((e) => e.children.length === 0 && /^v\d/.test(e.textContent.trim()))
      let opacity = 1
      for (let e = el; e; e = e.parentElement) opacity *= Number(getComputedStyle(e).opacity)
      const fg = rgb(getComputedStyle(el).color)
      const root = getComputedStyle(document.documentElement)
      const stops = ['--Ostrel-Gradient-On', '--Ostrel-Gradient-Off'].flatMap((g) => root.getPropertyValue(g).match(/#[0-9a-f]{6}/gi) ?? [])
      return { fg, opacity, stops: stops.map((s) => [s, Math.round(ratio(fg, rgb(s)) * 100) / 100]) }
    })
    check(contrast.fg[3] === 1 && contrast.opacity === 1, `the version line is translucent: ${JSON.stringify(contrast)}`)
    check(contrast.stops.length >= 6, `background stops not found: ${JSON.stringify(contrast)}`)
    for (const [stop, r] of contrast.stops) check(r >= 4.5, `version line contrast ${r}:1 on ${stop}`)
    await w.shot('dashboard-trial')

    // The simulator's configuration carries the settings a real one does.
    await p.getByRole('link', { name: 'Профиль' }).click()
    await p.getByText('Настройки', { exact: true }).first().click()
    await hashIs(p, '#/settings')
    await see(p, 'Протокол')
    await p.locator('button.option', { hasText: 'AmneziaWG' }).waitFor({ timeout: WAIT })
    await p.locator('button.option', { hasText: 'VLESS' }).waitFor({ timeout: WAIT })
    await p.getByRole('switch').first().waitFor({ timeout: WAIT })
    await seeNot(p, 'Здесь пока нечего настраивать.')
    await w.shot('settings')

    // Links open in a new tab, cut off from the page, and the popup closes.
    await p.evaluate(() => (location.hash = '#/support'))
    await button(p, 'Открыть чат с поддержкой').click()
    await see(p, 'Нужна помощь?')
    const [tab] = await Promise.all([w.context.waitForEvent('page', { timeout: WAIT }), button(p, 'Написать в телеграм').click()])
    await tab.waitForLoadState('domcontentloaded')
    check(tab.url() === supportTarget, `the new tab shows ${tab.url()}, not ${supportTarget}`)
    check(await tab.evaluate(() => window.opener === null), 'the new tab can reach back to the page')
    await byText(p, 'Нужна помощь?').waitFor({ state: 'hidden', timeout: WAIT })
    check((await w.sim.hits('/support-link-target')) === 1, 'the support link was not requested once')
    await tab.close()

    await button(p, 'Открыть чат с поддержкой').click()
    const [chat] = await Promise.all([w.context.waitForEvent('page', { timeout: WAIT }), button(p, 'Открыть чат поддержки').click()])
    await chat.waitForLoadState('domcontentloaded')
    const chatURL = new URL(chat.url())
    check(chatURL.pathname === '/support-chat' && chatURL.searchParams.get('email') === email, `support chat opened at ${chat.url()}`)
    await chat.close()

    // A link of a scheme the shells do not open: nothing opens and the popup stays.
    await w.sim.admin('document', {
      product: 'ostrel',
      kind: 'config',
      body: JSON.stringify({ ...cfg, support_link: 'file:///etc/passwd' }),
    })
    await w.restartApp()
    await hashIs(p, '#/dashboard', 15000)
    await p.evaluate(() => (location.hash = '#/support'))
    await button(p, 'Открыть чат с поддержкой').click()
    await see(p, 'Нужна помощь?')
    const pagesBefore = w.context.pages().length
    await button(p, 'Написать в телеграм').click()
    await p.waitForTimeout(1000)
    check(w.context.pages().length === pagesBefore, 'a tab opened for a file: link')
    check(await byText(p, 'Нужна помощь?').isVisible(), 'the popup closed although nothing opened')
    await w.shot('link-refused-popup-stays')
  },

  // The power button brings a real tunnel up: the simulator then sees the client at its tunnel
  // address, not at its own; pressed again it takes the tunnel down and traffic goes the direct
  // way. The account is made by signing in, as a new user's is; its configuration names the
  // rig's tunnel end.
  async connect(w) {
    const email = 'connect@example.com'
    const p = await w.openApp()
    const direct = await callerAddress(RIG_SIM_URL)
    check(direct === RIG_CLIENT_IP, `before connecting the simulator sees the client as ${direct}, expected ${RIG_CLIENT_IP}`)
    await w.signIn(email)
    await w.shot('dashboard-off')
    // Addresses, rules, routes and the resolver file, to be found again after disconnecting.
    const netBefore = clientNetwork({ state: true })

    const failed = byText(p, 'Не удалось подключиться. Проверьте интернет-соединение.')
    let t0 = Date.now()
    await button(p, 'ПОДКЛЮЧИТЬСЯ').click()
    await button(p, 'ОТКЛЮЧИТЬСЯ').or(failed).waitFor({ timeout: TUNNEL_WAIT })
    check(!(await failed.isVisible()), 'the page reports "Не удалось подключиться" after the power button')
    const upSecs = (Date.now() - t0) / 1000
    const viaTunnel = await until(
      'the simulator to see the client at a tunnel address (198.18.x.y)',
      async () => {
        const a = await callerAddress(RIG_SIM_URL)
        if (!a.startsWith('198.18.') || a === '198.18.0.1') throw new Error(`it sees ${a}`)
        return a
      },
      WAIT,
    )
    // Names are resolved through the tunnel too: the configuration's DNS server is the resolver.
    const resolv = readFileSync('/etc/resolv.conf', 'utf8')
    check(/^nameserver 198\.18\.0\.1$/m.test(resolv), `while connected /etc/resolv.conf does not name the tunnel's DNS server:\n${resolv}`)
    await see(p, '切断')
    await w.shot('dashboard-connected')
    // The backend's status polls keep agreeing that the tunnel is up.
    await p.waitForTimeout(2500)
    check(await button(p, 'ОТКЛЮЧИТЬСЯ').isVisible(), 'a status poll took the connected state back')
    check((await callerAddress(RIG_SIM_URL)) === viaTunnel, 'the tunnel address changed while connected')

    // The service issues a new configuration (new keys, new address): the background watcher
    // (a one-minute period in the rig) downloads it outside the tunnel, reconnects silently and
    // tells the page, which stays connected throughout.
    const frames = []
    p.on('websocket', (ws) => ws.on('framereceived', (f) => frames.push(String(f.payload))))
    await p.reload()
    await button(p, 'ОТКЛЮЧИТЬСЯ').waitFor({ timeout: WAIT })
    await w.sim.admin('rotate-config', { email })
    t0 = Date.now()
    await until(
      'the page to receive "awg_config_refreshed"',
      async () => frames.some((f) => f.includes('"awg_config_refreshed"')),
      REFRESH_WAIT,
    )
    const refreshSecs = (Date.now() - t0) / 1000
    const renewed = await until(
      'traffic to flow through the new configuration',
      async () => {
        const a = await callerAddress(RIG_SIM_URL)
        if (!a.startsWith('198.18.') || a === viaTunnel || a === '198.18.0.1') throw new Error(`it sees ${a}`)
        return a
      },
      WAIT,
    )
    check(await button(p, 'ОТКЛЮЧИТЬСЯ').isVisible(), 'the page left the connected state during the silent reconnect')

    t0 = Date.now()
    await button(p, 'ОТКЛЮЧИТЬСЯ').click()
    await button(p, 'ПОДКЛЮЧИТЬСЯ').waitFor({ timeout: TUNNEL_WAIT })
    const downSecs = (Date.now() - t0) / 1000
    // A failed disconnect also shows "ПОДКЛЮЧИТЬСЯ" (the error state), with this notice.
    await seeNot(p, 'Не удалось отключиться от сервера.')
    await see(p, '接続')
    await simulatorSees(RIG_CLIENT_IP, `the simulator to see the client as ${RIG_CLIENT_IP} again`)
    await w.shot('dashboard-disconnected')
    const netAfter = clientNetwork({ state: true })
    check(netAfter === netBefore, `disconnecting left the client's network changed:\n--- before ---\n${netBefore}\n--- after ---\n${netAfter}`)
    await p.waitForTimeout(2500)
    check(await button(p, 'ПОДКЛЮЧИТЬСЯ').isVisible(), 'a status poll brought the connected state back')
    check((await callerAddress(RIG_SIM_URL)) === RIG_CLIENT_IP, 'traffic went through the tunnel again after disconnecting')
    console.log(
      `  tunnel address ${viaTunnel}, ${renewed} after the refresh (${refreshSecs.toFixed(0)} s); ` +
        `connected in ${upSecs.toFixed(1)} s, disconnected in ${downSecs.toFixed(1)} s`,
    )
  },
}

flows['vless-connect'] = (w) => vlessConnect(w, { button, see, until, check, hashIs, simulatorSees, TUNNEL_WAIT })


// ---- install and update helpers ----

// Every event frame the page receives over the bridge, recorded from before the page loads.
async function recordEvents(w) {
  await w.browserUp
  const frames = []
  w.page.on('websocket', (ws) => ws.on('framereceived', (f) => frames.push(String(f.payload))))
  return frames
}

// The events of one name with their arguments, as the bridge delivered them.
function eventsNamed(frames, name) {
  const out = []
  for (const f of frames) {
    try {
      const m = JSON.parse(f)
      if (m.event === name) out.push(m.args ?? [])
    } catch {}
  }
  return out
}

// The page address printed after the first one: the copy that took over after an install or
// an update prints it on the same output.
async function nextAddress(w, seen) {
  return until(
    'the new copy to print its page address',
    () => {
      const all = [...w.app.proc.log.matchAll(/^ui-url: (\S+)$/gm)].map((m) => m[1])
      return all.length > seen ? all[seen] : null
    },
    40000,
  )
}

// Marks the open page before a hand-over, to tell later whether it was loaded again.
async function markPage(p) {
  await p.evaluate(() => (window.__beforeHandOver = true))
}

// After an install or an update the copy that took over serves the address the old one had, with
// the same secret, so the tab already open reaches it by itself: the page reloads from it once
// its bridge is back, and nothing says the application does not answer. Only origins are shown
// on failure, never the secret.
async function followsHandOver(w, p) {
  const [before, after] = [await nextAddress(w, 0), await nextAddress(w, 1)]
  check(new URL(after).origin === new URL(before).origin, `the new copy serves ${new URL(after).origin}, not ${new URL(before).origin}`)
  check(after === before, 'the new copy took the address but not the secret')
  await until('the same tab to load from the new copy', () => p.evaluate(() => window.__beforeHandOver === undefined), 40000)
  await p.getByText('Приложение не отвечает', { exact: true }).waitFor({ state: 'hidden', timeout: WAIT })
}

async function versionLine(p) {
  return p.getByText(/^v\d+\.\d+\.\d+\.\d+( d: .{4})?$/).first().textContent({ timeout: WAIT })
}

function installedVersion(path) {
  const bytes = readFileSync(path).toString('latin1')
  const at = bytes.indexOf('OSTREL-VERSION-SLOT:')
  return bytes.slice(at + 20, bytes.indexOf('\0', at))
}


// Install, update and uninstall, for real.
const installFlows = {
  // The first start from a download folder. With no usable application-data folder the install
  // fails and the error overlay offers a retry; once the folder can be made, the retry copies
  // the program, registers it, puts the launchers up and hands over to the installed copy, which
  // opens while the first copy ends. The uninstall then removes all of it.
  async install(w) {
    const d = w.dirs
    const blocked = join(w.root, 'blocked')
    writeFileSync(blocked, 'a file where the application-data folder should be')
    const appdata = join(blocked, 'appdata')
    w.app.envOverride = { APPDATA: appdata, XDG_DATA_HOME: appdata }
    const download = join(d.home, 'Downloads', 'ostrel')
    mkdirSync(dirname(download), { recursive: true })
    copyFileSync(w.opts.ostrel, download)
    chmodSync(download, 0o755)
    copyFileSync(`${w.opts.ostrel}.sig`, `${download}.sig`)
    w.app.startFrom = download
    const frames = await recordEvents(w)

    const p = await w.openApp()
    await see(p, 'Ошибка установки', 20000)
    await see(p, 'Проверьте интернет-соединение и повторите')
    await w.shot('install-error')
    check(eventsNamed(frames, 'install_error').some((a) => /APPDATA not set|mkdir install dir/.test(a[0])),
      `no install_error event with the cause: ${JSON.stringify(eventsNamed(frames, 'install_error'))}`)
    check(w.app.proc.exited === false, 'the first copy ended after a failed install')

    rmSync(blocked)
    mkdirSync(appdata, { recursive: true })
    await markPage(p)
    await button(p, 'Повторить').click()
    const exit = await Promise.race([w.app.proc.exit, new Promise((r) => setTimeout(() => r(null), 20000))])
    check(exit && exit.code === 0, `the first copy did not end with 0 after the install: ${JSON.stringify(exit)}`)
    const progress = eventsNamed(frames, 'update_progress')
    check(progress.some(([s, v]) => s === 'copy' && v === 0) && progress.some(([s, v]) => s === 'copy' && v === 100),
      `no copy progress from 0 to 100: ${JSON.stringify(progress)}`)
    for (const v of [30, 60, 100])
      check(progress.some(([s, x]) => s === 'finalize' && x === v), `no finalize ${v}: ${JSON.stringify(progress)}`)

    await followsHandOver(w, p)
    await see(p, 'VPN для любителей аниме, манги и хентая', 30000)
    await w.shot('installed-copy')
    const installed = join(appdata, 'ostrel', 'ostrel')
    check(existsSync(installed) && existsSync(`${installed}.sig`), 'the program or its signature is not in the install folder')
    check(pidsOfExe(installed).length === 1, `the installed copy does not run once: ${pidsOfExe(installed)}`)
    check(pidsOfExe(download).length === 0, 'the downloaded copy still runs')
    const registry = readFileSync(join(d.config, 'ostrel-registry', 'registry.json'), 'utf8')
    for (const want of ['InstallDate', 'EstimatedSize', 'QuietUninstallString', '1.1.0.75', 'HWID'])
      check(registry.includes(want), `the registry holds no ${want}: ${registry}`)
    const launcher = join(d.home, 'Desktop', 'ostrel.desktop')
    const entry = join(appdata, 'applications', 'ostrel.desktop')
    for (const f of [launcher, entry])
      check(existsSync(f) && readFileSync(f, 'utf8').includes(`Exec="${installed}"`), `${f} does not start the installed copy`)

    // Uninstall: without a display nothing is asked and nothing changes ...
    const env = w.app.env()
    let r = spawnSync(installed, ['--uninstall'], { env, encoding: 'utf8', timeout: 30000 })
    check(r.status === 0 && /not confirmed/.test(r.stderr), `--uninstall without a display: ${r.status} ${r.stderr}`)
    check(existsSync(installed) && pidsOfExe(installed).length === 1, 'an unconfirmed uninstall changed something')
    // ... and --silent removes the folder, the entries, the launchers and the program key, and
    // ends the running installed copy.
    r = spawnSync(installed, ['--uninstall', '--silent'], { env, encoding: 'utf8', timeout: 30000 })
    check(r.status === 0, `--uninstall --silent ended with ${r.status}: ${r.stderr}`)
    check(/\[uninstall\] done, terminating/.test(r.stderr), `no final uninstall line: ${r.stderr}`)
    await until('the install folder to go', () => !existsSync(join(appdata, 'ostrel')), 20000)
    check(pidsOfExe(installed).length === 0, 'the installed copy still runs')
    check(!existsSync(launcher) && !existsSync(entry), 'a launcher is left')
    const after = readFileSync(join(d.config, 'ostrel-registry', 'registry.json'), 'utf8')
    check(!after.includes('QuietUninstallString') && !after.includes('HWID'), `registry entries are left: ${after}`)
    check(!readdirSync(d.tmp).some((n) => n.startsWith('awg-uninstall-')) ||
      (await until('the uninstall script folder to go', () => !readdirSync(d.tmp).some((n) => n.startsWith('awg-uninstall-')), 10000)),
      'the uninstall script folder is left')
    // A second uninstall finds nothing and still succeeds.
    r = spawnSync(download, ['--uninstall', '--silent'], { env, encoding: 'utf8', timeout: 30000 })
    check(r.status === 0, `a second uninstall ended with ${r.status}: ${r.stderr}`)
    check(!/remove shortcut|arp cleanup|hwid cleanup/.test(r.stderr), `a second uninstall reported failures: ${r.stderr}`)
  },

  // What the service answers reaches the user in its own words; only a failure of the network
  // says to check the connection. Every screen passed on the way reads at 4.5:1.
  async 'service-errors'(w) {
    const email = 'service.errors@example.com'
    await w.sim.admin('accounts', paidAccount(email))
    const p = await w.openApp()
    const readable = async (where) => {
      await p.waitForTimeout(600) // fades and slides settle: a half-faded text is not what is read
      const problems = await contrastProblems(p)
      check(problems.length === 0, `contrast on ${where}: ${JSON.stringify(problems)}`)
    }
    await see(p, 'VPN для любителей аниме, манги и хентая')
    await readable('onboarding')
    await button(p, 'Продолжить').click()
    await w.sendCode(email)
    await readable('the code step')
    const issued = await w.sim.admin(`otp?email=${encodeURIComponent(email)}`)
    const field = p.getByPlaceholder('Код', { exact: true })
    await field.fill(issued.code)

    // A service that is down is not a wrong code: the user is not sent to retype a right one.
    await w.sim.admin('fault', { endpoint: 'check-email-otp', status: 503, code: 'service_unavailable', message: 'Сервис временно недоступен', times: 1 })
    await button(p, 'Продолжить').click()
    await see(p, 'Сервис временно недоступен')
    await seeNot(p, 'Неверный код с почты')
    check((await field.getAttribute('aria-invalid')) === 'false', 'a code the service never judged is marked wrong')
    await readable('the code step with a warning')
    await w.shot('code-service-down')
    await button(p, 'Продолжить').click()
    await hashIs(p, '#/dashboard')
    await button(p, 'ПОДКЛЮЧИТЬСЯ').waitFor({ timeout: WAIT })
    await readable('the main screen')

    // The device limit, in the service's words; then a 500 without the service's error object.
    await w.sim.admin('fault', { endpoint: 'get-request', status: 403, code: 'key_limit_exceeded', message: 'Достигнут лимит устройств', times: 1 })
    await button(p, 'ПОДКЛЮЧИТЬСЯ').click()
    await see(p, 'Достигнут лимит устройств. Напишите в поддержку.')
    await see(p, 'Не удалось подключиться')
    await seeNot(p, 'Не удалось подключиться. Проверьте интернет-соединение.')
    await readable('the main screen after a refused connect')
    // The warning stands clear of the footer and the power button.
    const toastBox = await p.locator('.toast', { hasText: 'Достигнут лимит устройств' }).boundingBox()
    for (const [what, loc] of [
      ['«Помощь»', p.getByRole('link', { name: 'Помощь' })],
      ['«Профиль»', p.getByRole('link', { name: 'Профиль' })],
      ['the power button', button(p, 'ПОДКЛЮЧИТЬСЯ')],
    ]) {
      const box = await loc.boundingBox()
      const overlap =
        toastBox.x < box.x + box.width && box.x < toastBox.x + toastBox.width && toastBox.y < box.y + box.height && box.y < toastBox.y + toastBox.height
      check(!overlap, `the toast ${JSON.stringify(toastBox)} covers ${what} ${JSON.stringify(box)}`)
    }
    await w.shot('connect-refused')
    // The very next press connects again (no second press needed after a failure).
    await w.sim.admin('fault', { endpoint: 'get-request', status: 500, body: 'Internal Server Error', content_type: 'text/plain', times: 1 })
    await button(p, 'ПОДКЛЮЧИТЬСЯ').click()
    await see(p, 'Ошибка на стороне сервиса. Попробуйте позже.')

    for (const [link, hash] of [['Профиль', '#/profile']]) {
      await p.getByRole('link', { name: link }).click()
      await hashIs(p, hash)
      await p.waitForTimeout(300)
      await readable(hash)
    }
    await p.getByText('Настройки', { exact: true }).first().click()
    await hashIs(p, '#/settings')
    await see(p, 'Протокол')
    await readable('#/settings')
  },

  // The simulator offers a newer version (the executable under test stamped with it and signed);
  // the page offers it, the user accepts, progress arrives for download, extract and apply, the
  // old copy ends and the new one runs from the install folder. Then a required update blocks the
  // page until it is applied.
  async update(w) {
    if (!w.opts.signingKey) throw new Skip('no --signing-key: the simulator cannot sign update archives')
    const d = w.dirs
    await w.sim.admin('update', { available_version: '1.1.0.76', available_text: { ru: 'Доступна версия 1.1.0.76' } })
    const frames = await recordEvents(w)
    const p = await w.openApp()
    const installed = w.app.installedPath()
    await see(p, 'Доступна версия 1.1.0.76', 20000)
    await w.shot('update-offer')
    await markPage(p)
    await button(p, 'Обновить').click()
    const exit = await Promise.race([w.app.proc.exit, new Promise((r) => setTimeout(() => r(null), 60000))])
    check(exit && exit.code === 0, `the old copy did not end with 0: ${JSON.stringify(exit)}`)
    const progress = eventsNamed(frames, 'update_progress')
    for (const stage of ['download', 'extract'])
      check(progress.some(([s, v]) => s === stage && v === 0) && progress.some(([s, v]) => s === stage && v === 100),
        `no ${stage} progress from 0 to 100: ${JSON.stringify(progress)}`)
    check(progress.some(([s, v]) => s === 'apply' && v === 100), `no apply progress: ${JSON.stringify(progress)}`)

    await followsHandOver(w, p)
    const line = await until('the same tab to show the new version', async () => {
      const l = await versionLine(p).catch(() => '')
      return l.startsWith('v1.1.0.76') ? l : null
    }, 40000)
    check(line.startsWith('v1.1.0.76'), `the new copy shows "${line}"`)
    await w.shot('updated')
    check(installedVersion(installed) === '1.1.0.76', `the install folder holds ${installedVersion(installed)}`)
    check(pidsOfExe(installed).length === 1, 'the new copy does not run from the install folder')
    await until('the staging folder to go', () => !readdirSync(d.tmp).some((n) => n.startsWith('awg-update-')), 15000)

    // A required update: the overlay blocks the page until it is applied.
    await w.sim.admin('update', { required_version: '1.1.0.77', required_text: { ru: 'Нужна версия 1.1.0.77' } })
    await w.app.stop()
    const p2 = await w.openApp()
    await see(p2, 'Обновите приложение', 20000)
    await see(p2, 'Нужна версия 1.1.0.77')
    await w.shot('update-required')
    // The keyboard cannot get round it either: Tab stays on the overlay, and Enter there can only
    // be the update itself.
    for (let i = 0; i < 8; i++) {
      await p2.keyboard.press(i % 3 === 2 ? 'Shift+Tab' : 'Tab')
      const where = await p2.evaluate(() => ({
        inside: !!document.activeElement?.closest('.required-update'),
        what: document.activeElement?.textContent?.trim().slice(0, 30) ?? '',
      }))
      check(where.inside, `Tab reached "${where.what}" behind the required-update overlay`)
    }
    check(await p2.locator('.screen-area[inert]').count() === 1, 'the screen behind the required-update overlay is not inert')
    let blocked = false
    try {
      await button(p2, 'Продолжить').click({ timeout: 2000, trial: true })
    } catch {
      blocked = true
    }
    check(blocked, 'the page behind the required-update overlay takes clicks')
    await markPage(p2)
    await button(p2, 'Обновить').click()
    const exit2 = await Promise.race([w.app.proc.exit, new Promise((r) => setTimeout(() => r(null), 60000))])
    check(exit2 && exit2.code === 0, `the old copy did not end with 0: ${JSON.stringify(exit2)}`)
    await followsHandOver(w, p2)
    const line2 = await until('the same tab to show the required version', async () => {
      const l = await versionLine(p2).catch(() => '')
      return l.startsWith('v1.1.0.77') ? l : null
    }, 40000)
    check(line2.startsWith('v1.1.0.77'), `after the required update the page shows "${line2}"`)
  },
}
Object.assign(flows, installFlows)

// Flows that need the namespace rig's real tunnel: run only inside it, and only those there.
const rigFlows = new Set(['connect', 'vless-connect'])

// ---- main ----

async function main() {
  for (const k of ['ostrel', 'devservice', 'frontend', 'out']) {
    if (!args[k]) throw new Error(`missing --${k}`)
  }
  const opts = {
    ostrel: resolve(args.ostrel),
    devservice: resolve(args.devservice),
    out: resolve(args.out),
    signingKey: typeof args['signing-key'] === 'string' ? resolve(args['signing-key']) : '',
  }
  if (!existsSync(opts.ostrel)) throw new Skip(`the executable ${opts.ostrel} is not built`)
  if (!existsSync(opts.devservice)) throw new Skip(`the simulator ${opts.devservice} is not built`)
  if (!existsSync(CHROMIUM)) throw new Skip(`${CHROMIUM} is not installed`)
  const pw = await loadPlaywright(resolve(args.frontend))

  const names =
    !args.flow || args.flow === 'all'
      ? Object.keys(flows).filter((n) => rigFlows.has(n) === inRig())
      : String(args.flow).split(',')
  for (const n of names) if (!flows[n]) throw new Error(`unknown flow ${n}; flows: ${Object.keys(flows).join(', ')}`)
  for (const n of names) {
    if (rigFlows.has(n) && !inRig()) throw new Skip(`the ${n} flow needs a real tunnel: run it through connect-rig.sh`)
    if (!rigFlows.has(n) && inRig()) throw new Error(`the ${n} flow starts its own simulator and cannot run in the rig`)
  }

  bringUpLoopback()
  // In the rig the port belongs to the forwarder to the rig's simulator.
  if (!inRig() && !(await portFree(SIM_PORT))) {
    throw new Skip(
      `127.0.0.1:${SIM_PORT} is in use: the help catalogue comes only from that build-time address, ` +
        'so the simulator must listen there (run as root to get a private network namespace)',
    )
  }

  let failed = 0
  for (const name of names) {
    const w = new World(name, pw, opts)
    const t0 = Date.now()
    let error = null
    try {
      await w.start()
      await flows[name](w)
      if (w.pageErrors.length) throw new Error(`uncaught errors in the page: ${w.pageErrors.join('; ')}`)
    } catch (err) {
      error = err
    }
    await w.close(!!error)
    const secs = ((Date.now() - t0) / 1000).toFixed(1)
    if (error) {
      failed++
      console.log(`FAIL ${name} (${secs} s): ${error.stack || error}`)
    } else {
      console.log(`ok   ${name} (${secs} s)`)
    }
  }
  console.log(`screenshots in ${opts.out}`)
  return failed ? 1 : 0
}

for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(sig, () => {
    killAll()
    process.exit(1)
  })
}
process.on('exit', killAll)

main().then(
  (code) => process.exit(code),
  (err) => {
    killAll()
    if (err instanceof Skip) {
      console.log(`SKIP: ${err.message}`)
      process.exit(SKIP)
    }
    console.log(`ERROR: ${err.stack || err}`)
    process.exit(1)
  },
)
