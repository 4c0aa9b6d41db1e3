#!/usr/bin/env node
// End-to-end run of the Windows executable under Wine, driven from Linux: the service simulator
// of the Linux build on 127.0.0.1:8787, ostrel.exe in a fresh Wine prefix, and headless Chromium
// on the page the executable serves.
//
//   node run.mjs --exe ostrel.exe --devservice PATH --frontend DIR --out DIR
//                [--signing-key PEM] [--authenticode-cert PEM --authenticode-key PEM]
//                [--steps a,b,...] [--exe-args "--shell=browser"]
//                [--system-tools tasklist.exe,find.exe] [--keep]
//
// The steps run in order, each on what the previous ones left (the install first, the uninstall
// last): install, second-launch, sign-in, connect, update-refused, update, uninstall. --steps
// picks some of them; the steps they need run too.
// Logs, registry dumps, the program's own log folder and screenshots go to --out.
// Exit status: 0 passed, 1 failed, 77 skipped (the reason is printed).
//
// Every copy of the program shows its page address in one of two ways, and both are followed:
// the "ui-url:" line on standard output (with "--shell=browser", and only where the copy shares
// our output: the copy the update script starts has a console of its own) and the default
// browser, which the prefix's browser setting points at a recorder script of this run. The
// program is started without "--shell=browser", as a user starts it, so that it and the copies
// it hands over to open their page in the default browser.
//
// Wine's tasklist is a stub that prints nothing, and its find knows no /I: the wait loops of
// the update and uninstall scripts would not wait, and their copy or removal would meet the
// still running program. --system-tools names working ones (built from rig-tools/), which the
// run puts into the prefix's system32 in place of Wine's.

import { spawnSync } from 'node:child_process'
import {
  chmodSync,
  copyFileSync,
  cpSync,
  existsSync,
  mkdirSync,
  readFileSync,
  readdirSync,
  rmSync,
  statSync,
  writeFileSync,
} from 'node:fs'
import { X509Certificate } from 'node:crypto'
import { join, resolve } from 'node:path'
import {
  Proc,
  SIM_PORT,
  SKIP,
  Simulator,
  Skip,
  bringUpLoopback,
  killAll,
  loadPlaywright,
  makeRoot,
  parseArgs,
  portFree,
  reexecIsolated,
  removeRoot,
} from '../e2e-ui/harness.mjs'

// The run's folder (Wine prefix, browser profile, ...) is made before the run moves into its
// namespaces, so that this outer process removes it even when the inner one is killed.
if (!process.env.OSTREL_E2E_WINE_ROOT) process.env.OSTREL_E2E_WINE_ROOT = makeRoot('ostrel-e2e-wine-')
const isolatedStatus = await reexecIsolated()
if (isolatedStatus !== null) {
  if (!process.argv.includes('--keep')) removeRoot(process.env.OSTREL_E2E_WINE_ROOT)
  process.exit(isolatedStatus)
}

const args = parseArgs(process.argv.slice(2))
const WINE = process.env.WINE64 || '/usr/lib/wine/wine64'
const WINESERVER = process.env.WINESERVER || '/usr/lib/wine/wineserver'
const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium'
const PRODUCT = 'ostrel'
const BUILD_VERSION = '1.1.0.75'
const WAIT = 15000
// Wine starts a program in a second or two on an idle machine; on two shared cores much later.
const START_WAIT = 60000
const UNINSTALL_KEY = `HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\${PRODUCT}`
const PROGRAM_KEY = `HKCU\\SOFTWARE\\${PRODUCT}`

const STEPS = ['install', 'second-launch', 'sign-in', 'connect', 'update-refused', 'update', 'uninstall']
// What each step needs from the ones before it.
const NEEDS = {
  install: [],
  'second-launch': ['install'],
  'sign-in': ['install'],
  connect: ['install', 'sign-in'],
  'update-refused': ['install'],
  update: ['install'],
  uninstall: ['install'],
}

// ---- small helpers ----

class StepError extends Error {}

function check(cond, message) {
  if (!cond) throw new StepError(message)
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

async function until(what, fn, timeout = WAIT) {
  const end = Date.now() + timeout
  let last
  for (;;) {
    try {
      last = await fn()
      if (last) return last
    } catch (err) {
      // A step's own verdict ends the wait at once.
      if (err instanceof StepError) throw err
      last = err
    }
    if (Date.now() > end) throw new StepError(`timed out after ${timeout} ms waiting for ${what} (last: ${last})`)
    await sleep(200)
  }
}

const byText = (page, text) => page.getByText(text, { exact: true }).first()
const button = (page, name) => page.getByRole('button', { name, exact: true })

async function see(page, text, timeout = WAIT) {
  try {
    await byText(page, text).waitFor({ timeout })
  } catch {
    throw new StepError(`the page does not show "${text}" within ${timeout} ms`)
  }
}

// The version stamped into an executable (the build's version slot).
function stampedVersion(path) {
  const bytes = readFileSync(path).toString('latin1')
  const at = bytes.indexOf('OSTREL-VERSION-SLOT:')
  if (at < 0) return '(no version slot)'
  return bytes.slice(at + 20, bytes.indexOf('\0', at))
}

function today() {
  const d = new Date()
  return `${d.getFullYear()}${String(d.getMonth() + 1).padStart(2, '0')}${String(d.getDate()).padStart(2, '0')}`
}

// ---- the Wine prefix ----

class Wine {
  constructor(root, out) {
    this.root = root
    this.out = out
    this.prefix = join(root, 'prefix')
    this.home = join(root, 'home')
    this.urlFile = join(root, 'browser-urls.txt')
    mkdirSync(this.home, { recursive: true })
    const env = { ...process.env }
    // No desktop and nothing of the caller's Windows-looking variables: the prefix's own
    // profile folders must be what the program sees.
    for (const k of [
      'DISPLAY',
      'WAYLAND_DISPLAY',
      'DBUS_SESSION_BUS_ADDRESS',
      'XDG_SESSION_TYPE',
      'BROWSER',
      'APPDATA',
      'LOCALAPPDATA',
      'USERPROFILE',
      'TEMP',
      'TMP',
      'AWG_CONFIG_URL',
      'VLESS_DEV_CONFIG_PATH',
    ])
      delete env[k]
    Object.assign(env, {
      WINEPREFIX: this.prefix,
      WINEDEBUG: '-all',
      // No Mono or Gecko installer prompts while the prefix is made; the stand-ins for tasklist
      // and find that the run puts into system32 are taken instead of Wine's own (which Wine
      // prefers otherwise, and whose tasklist lists nothing).
      WINEDLLOVERRIDES: 'mscoree,mshtml=;tasklist.exe,find.exe=n',
      // The prefix's Desktop, Downloads, ... folders are made inside the run, never linked to
      // the caller's own.
      HOME: this.home,
      XDG_CONFIG_HOME: join(this.home, '.config'),
      XDG_DATA_HOME: join(this.home, '.local', 'share'),
    })
    this.env = env
  }

  // wineserver kept alive for the run and the prefix made, both detached from our output: a
  // wineserver that holds a pipe of ours would keep it open past the run.
  setUp() {
    mkdirSync(this.prefix, { recursive: true })
    let r = spawnSync(WINESERVER, ['-p'], { env: this.env, stdio: 'ignore', timeout: 30000 })
    if (r.status !== 0) throw new StepError(`wineserver -p failed: ${r.error || `status ${r.status}`}`)
    r = spawnSync(WINE, ['cmd', '/c', 'exit 0'], { env: this.env, stdio: 'ignore', timeout: 180000 })
    if (r.status !== 0) throw new StepError(`making the Wine prefix failed: ${r.error || `status ${r.status}`}`)
    // The default browser: a script that writes down every address it is asked to open.
    const recorder = join(this.root, 'record-url.sh')
    writeFileSync(recorder, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${this.urlFile}'\n`)
    chmodSync(recorder, 0o755)
    this.run(['reg', 'add', 'HKCU\\Software\\Wine\\WineBrowser', '/v', 'Browsers', '/d', recorder, '/f'])
    // The profile folders, as Windows paths and as the files behind them.
    const v = this.run(['cmd', '/c', 'echo %USERPROFILE%& echo %APPDATA%& echo %TEMP%']).stdout
    const [profile, appdata, temp] = v.split(/\r?\n/).map((s) => s.trim())
    check(/^[A-Z]:\\/i.test(profile) && /^[A-Z]:\\/i.test(appdata) && /^[A-Z]:\\/i.test(temp),
      `unexpected profile folders from Wine: ${JSON.stringify(v)}`)
    this.win = { profile, appdata, temp, downloads: `${profile}\\Downloads` }
    this.unix = {}
    for (const [k, p] of Object.entries(this.win)) this.unix[k] = this.unixPath(p)
    mkdirSync(this.unix.downloads, { recursive: true })
  }

  // Programs of Windows' own that Wine lacks, put in place of Wine's in system32.
  installSystemTools(paths) {
    const system32 = this.unixPath('C:\\windows\\system32')
    for (const p of paths) {
      check(existsSync(p), `the system tool ${p} is not built`)
      copyFileSync(p, join(system32, p.split('/').pop().toLowerCase()))
    }
  }

  // A Windows path as the file behind it (drive C: is the prefix's drive_c).
  unixPath(win) {
    const m = win.match(/^C:\\(.*)$/i)
    check(m, `not a path on drive C: ${win}`)
    let p = join(this.prefix, 'drive_c')
    for (const part of m[1].split('\\').filter(Boolean)) {
      // Wine finds names without regard to case; so do we, for the parts that exist.
      let name = part
      if (existsSync(p)) {
        const hit = readdirSync(p).find((n) => n.toLowerCase() === part.toLowerCase())
        if (hit) name = hit
      }
      p = join(p, name)
    }
    return p
  }

  // A Windows program run to its end.
  run(argv, { timeout = 60000, env = {} } = {}) {
    const r = spawnSync(WINE, argv, { env: { ...this.env, ...env }, encoding: 'utf8', timeout })
    if (r.error) throw new StepError(`wine64 ${argv.join(' ')}: ${r.error.message}`)
    return r
  }

  // Values of a registry key: name -> { type, data }; null when the key does not exist.
  regQuery(key) {
    const r = this.run(['reg', 'query', key])
    if (r.status !== 0) return null
    const values = {}
    for (const line of r.stdout.split(/\r?\n/)) {
      const m = line.match(/^\s+(\S.*?)\s+(REG_\w+)\s+(.*)$/) || line.match(/^\s+(\S.*?)\s+(REG_\w+)$/)
      if (m) values[m[1]] = { type: m[2], data: (m[3] ?? '').trim() }
    }
    return values
  }

  // This prefix's processes that run the program (by the file name in their command line, which
  // Wine sets to the Windows one): [{ pid, exe, cmd }].
  programs() {
    const out = []
    for (const name of readdirSync('/proc')) {
      if (!/^\d+$/.test(name)) continue
      try {
        const environ = readFileSync(`/proc/${name}/environ`, 'latin1').split('\0')
        if (!environ.includes(`WINEPREFIX=${this.prefix}`)) continue
        const argv = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').filter(Boolean)
        const exe = (argv[0] ?? '').replace(/^"|"$/g, '')
        if (exe.toLowerCase().split(/[\\/]/).pop() === `${PRODUCT}.exe`) out.push({ pid: Number(name), exe, cmd: argv.join(' ') })
      } catch {}
    }
    return out
  }

  // Copies of the program started from exactly this Windows path.
  copiesOf(winExe) {
    const want = winExe.toLowerCase().replaceAll('/', '\\')
    return this.programs().filter((p) => p.exe.toLowerCase().replaceAll('/', '\\') === want)
  }

  // Makes the certificates of a PEM file trusted roots of the prefix, as a publisher's chain
  // ends in a root that Windows trusts. The store keeps each one under its SHA-1 thumbprint as a
  // serialized element: property CERT_CERT_PROP_ID (32), a reserved 1, the length, the DER bytes.
  trustRoots(pemFile) {
    const pems = readFileSync(pemFile, 'utf8').match(/-----BEGIN CERTIFICATE-----[\s\S]+?-----END CERTIFICATE-----/g) ?? []
    check(pems.length > 0, `${pemFile} holds no certificate`)
    for (const pem of pems) {
      const cert = new X509Certificate(pem)
      const head = Buffer.alloc(12)
      head.writeUInt32LE(32, 0)
      head.writeUInt32LE(1, 4)
      head.writeUInt32LE(cert.raw.length, 8)
      const blob = Buffer.concat([head, cert.raw]).toString('hex').toUpperCase()
      const thumb = cert.fingerprint.replaceAll(':', '')
      for (const hive of ['HKCU', 'HKLM']) {
        const key = `${hive}\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\${thumb}`
        const r = this.run(['reg', 'add', key, '/v', 'Blob', '/t', 'REG_BINARY', '/d', blob, '/f'])
        check(r.status === 0, `cannot trust ${cert.subject} in the prefix: ${r.stdout}${r.stderr}`)
      }
    }
  }

  browserURLs() {
    if (!existsSync(this.urlFile)) return []
    return readFileSync(this.urlFile, 'utf8').split('\n').filter(Boolean)
  }

  // Ends every process of the prefix and removes it; safe to call more than once.
  tearDown() {
    if (this.torn) return
    this.torn = true
    spawnSync(WINESERVER, ['-k'], { env: this.env, stdio: 'ignore', timeout: 30000 })
    spawnSync(WINESERVER, ['-w'], { env: this.env, stdio: 'ignore', timeout: 30000 })
  }
}

// ---- the run's world ----

class World {
  constructor(pw, opts) {
    this.pw = pw
    this.opts = opts
    this.root = process.env.OSTREL_E2E_WINE_ROOT
    current = this
    this.out = opts.out
    rmSync(this.out, { recursive: true, force: true })
    mkdirSync(this.out, { recursive: true })
    this.wine = new Wine(this.root, this.out)
    this.otp = String(1000 + Math.floor(Math.random() * 9000))
    const extra = ['--update-exe', opts.exe]
    if (opts.signingKey) extra.push('--signing-key', opts.signingKey)
    if (opts.authenticodeCert) {
      extra.push('--authenticode-cert', opts.authenticodeCert, '--authenticode-key', opts.authenticodeKey)
      // Somebody else's code-signing certificate, trusted by the prefix like the publisher's:
      // an archive it signed can only be refused for its signer.
      this.foreignCert = join(this.root, 'foreign-cert.pem')
      const foreignKey = join(this.root, 'foreign-key.pem')
      const r = spawnSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', foreignKey, '-out', this.foreignCert,
        '-days', '2', '-subj', '/CN=Another Publisher', '-addext', 'extendedKeyUsage=codeSigning'], { encoding: 'utf8' })
      if (r.status !== 0) throw new Error(`cannot make the foreign certificate: ${r.stderr || r.error}`)
      extra.push('--foreign-cert', this.foreignCert, '--foreign-key', foreignKey)
    }
    this.sim = new Simulator(opts.devservice, this.out, this.otp, extra)
    this.procs = []
    this.seenURLs = new Set()
    this.frames = []
    this.console = []
    this.shots = 0
  }

  async start() {
    this.browserUp = this.launchBrowser()
    this.browserUp.catch(() => {})
    await this.sim.start()
    this.wine.setUp()
    this.wine.installSystemTools(this.opts.systemTools)
    if (this.opts.authenticodeCert) {
      this.wine.trustRoots(this.opts.authenticodeCert)
      this.wine.trustRoots(this.foreignCert)
    }
    await this.browserUp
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
    this.page.on('console', (m) => this.console.push(m.text()))
    this.page.on('pageerror', (e) => this.console.push(`uncaught: ${e}`))
    // Calls, answers and events over the bridge, in order.
    this.page.on('websocket', (ws) => {
      ws.on('framesent', (f) => this.frames.push({ dir: 'out', text: String(f.payload) }))
      ws.on('framereceived', (f) => this.frames.push({ dir: 'in', text: String(f.payload) }))
    })
  }

  // The program at a Windows path, started from its folder with AWG_CONFIG_URL pointing at the
  // simulator. Its output is logged under --out.
  // winCwd: the working folder (default: the program's own, as Explorer starts it).
  launch(winExe, extraArgs = [], winCwd = winExe.slice(0, winExe.lastIndexOf('\\'))) {
    const n = this.procs.length + 1
    const proc = new Proc(`ostrel.exe #${n}`, WINE, [winExe, ...this.opts.exeArgs, ...extraArgs], {
      env: { ...this.wine.env, AWG_CONFIG_URL: `${this.sim.base}/${PRODUCT}/desktop/config.json` },
      cwd: this.wine.unixPath(winCwd),
      logFile: join(this.out, `ostrel-${n}.log`),
    })
    this.procs.push(proc)
    return proc
  }

  // Every page address any copy has shown so far, stdout first.
  allURLs() {
    const urls = []
    for (const p of this.procs) for (const m of p.log.matchAll(/^ui-url: (\S+)\r?$/gm)) urls.push(m[1])
    urls.push(...this.wine.browserURLs())
    return urls
  }

  // The first page address not seen before. proc: a copy started here that must show it (its
  // end without one fails at once).
  async nextURL(who, timeout = START_WAIT, proc = null) {
    try {
      const url = await until(
        `${who} to show its page address`,
        () => {
          const url = this.allURLs().find((u) => !this.seenURLs.has(u))
          if (!url && proc?.exited) throw new StepError(`${who} ended without showing its page address: ${proc.tail(15)}`)
          return url
        },
        timeout,
      )
      this.seenURLs.add(url)
      return url
    } catch (err) {
      if (proc?.exited) throw err
      const copies = this.wine.programs()
      throw new StepError(
        `${err.message}. Copies of the program running: ${JSON.stringify(copies)}. A copy that ` +
          'does not share our output shows its address only to the default browser, which it ' +
          'opens only without "--shell=browser".',
      )
    }
  }

  // A fresh start of the page at url (the same address again is a reload, not a jump to a
  // fragment).
  async open(url) {
    if (this.page.url().split('#')[0] === url) await this.page.reload()
    else await this.page.goto(url)
    await this.page.evaluate(() => document.fonts.ready)
  }

  async shot(name) {
    this.shots++
    await this.page.waitForTimeout(300)
    await this.page.screenshot({ path: join(this.out, `${String(this.shots).padStart(2, '0')}-${name}.png`) }).catch(() => {})
  }

  // Events of one name with their arguments, as the bridge delivered them.
  events(name) {
    const out = []
    for (const f of this.frames) {
      if (f.dir !== 'in') continue
      try {
        const m = JSON.parse(f.text)
        if (m.event === name) out.push(m.args ?? [])
      } catch {}
    }
    return out
  }

  // The answers to calls of one method: [{ result } | { error }].
  answers(method) {
    const ids = new Set()
    const out = []
    for (const f of this.frames) {
      let m
      try {
        m = JSON.parse(f.text)
      } catch {
        continue
      }
      if (f.dir === 'out' && m.method === method) ids.add(m.id)
      else if (f.dir === 'in' && ids.has(m.id) && !('event' in m)) out.push(m)
    }
    return out
  }

  // The installed copy's own files kept for the record (its log folder).
  keepProgramLogs(tag) {
    const logs = join(this.wine.unix.appdata, PRODUCT, 'logs')
    if (existsSync(logs)) cpSync(logs, join(this.out, `program-logs-${tag}`), { recursive: true })
  }

  async close(failed) {
    if (failed && this.page) await this.shot('FAILED')
    try {
      if (this.wine.unix) this.keepProgramLogs('end')
    } catch {}
    await this.context?.close().catch(() => {})
    for (const p of this.procs) await p.stop(2000).catch(() => {})
    this.wine.tearDown()
    for (const p of this.procs) p.flush()
    await this.sim.proc?.stop().catch(() => {})
    writeFileSync(join(this.out, 'page-console.log'), this.console.join('\n') + '\n')
    writeFileSync(join(this.out, 'bridge-frames.log'), this.frames.map((f) => `${f.dir} ${f.text}`).join('\n') + '\n')
    if (this.opts.keep) console.log(`kept the run's folder (Wine prefix included): ${this.root}`)
    else removeRoot(this.root)
  }
}

// ---- the steps ----

const state = {}

// The program reads its product configuration (and with it the update offer) once, at start:
// the installed copy is ended and started again, and its new page opened.
async function restartInstalled(w) {
  for (const c of w.wine.copiesOf(state.installedWin)) {
    try {
      process.kill(c.pid, 'SIGKILL')
    } catch {}
  }
  await until('the installed copy to end', () => w.wine.copiesOf(state.installedWin).length === 0)
  const proc = w.launch(state.installedWin)
  state.url = await w.nextURL('the restarted copy', START_WAIT, proc)
  const copies = w.wine.copiesOf(state.installedWin)
  check(copies.length === 1, `the restarted copy runs ${copies.length} times: ${JSON.stringify(w.wine.programs())}`)
  state.pid = copies[0].pid
  await w.open(state.url)
}

const steps = {
  // The downloaded program starts, installs itself under %APPDATA%, registers the uninstall entry
  // and hands over to the installed copy, which serves the page while the first copy ends.
  async install(w) {
    const wine = w.wine
    const downloaded = `${wine.win.downloads}\\${PRODUCT}.exe`
    copyFileSync(w.opts.exe, wine.unixPath(downloaded))
    const first = w.launch(downloaded)
    const url = await w.nextURL('the downloaded copy', START_WAIT, first)
    await w.open(url)
    // The overlay stays at its last progress once the first copy is gone.
    try {
      await w.page.getByText(/^Загружено: /).first().waitFor({ timeout: 30000 })
    } catch {
      throw new StepError(`the page of the downloaded copy shows no install overlay; events: ${JSON.stringify(w.events('update_progress').slice(-5))}`)
    }
    await w.shot('install-overlay')
    const exit = await Promise.race([first.exit, sleep(START_WAIT).then(() => null)])
    check(exit, 'the downloaded copy did not end after installing itself')
    check(exit.code === 0, `the downloaded copy ended with ${JSON.stringify(exit)} after installing itself`)
    const errors = w.events('install_error')
    check(errors.length === 0, `install_error: ${JSON.stringify(errors)}`)
    const progress = w.events('update_progress')
    check(progress.some(([s, v]) => s === 'copy' && v === 0) && progress.some(([s, v]) => s === 'copy' && v === 100),
      `no copy progress from 0 to 100: ${JSON.stringify(progress.slice(0, 5))} ... ${JSON.stringify(progress.slice(-5))}`)
    for (const v of [30, 60, 100])
      check(progress.some(([s, x]) => s === 'finalize' && x === v), `no finalize progress at ${v}: ${JSON.stringify(progress.slice(-5))}`)

    const installedWin = `${wine.win.appdata}\\${PRODUCT}\\${PRODUCT}.exe`
    const installed = wine.unixPath(installedWin)
    check(existsSync(installed), `${installedWin} does not exist after the install`)
    check(statSync(installed).size === statSync(w.opts.exe).size, `${installedWin} is not a whole copy of the program`)
    check(!existsSync(`${installed}.new`), `the copy's temporary ${installedWin}.new is left`)
    state.installedWin = installedWin
    state.installed = installed

    // The uninstall entry, value by value.
    const reg = wine.regQuery(UNINSTALL_KEY)
    writeFileSync(join(w.out, 'uninstall-entry.txt'), JSON.stringify(reg, null, 2))
    check(reg, `${UNINSTALL_KEY} does not exist after the install`)
    const folder = `${wine.win.appdata}\\${PRODUCT}`
    const want = {
      DisplayName: PRODUCT,
      DisplayVersion: BUILD_VERSION,
      Publisher: PRODUCT,
      InstallLocation: folder,
      DisplayIcon: `${installedWin},0`,
      UninstallString: `"${installedWin}" --uninstall`,
      QuietUninstallString: `"${installedWin}" --uninstall --silent`,
      InstallDate: today(),
    }
    for (const [name, data] of Object.entries(want)) {
      const got = reg[name]
      check(got && got.type === 'REG_SZ' && got.data.toLowerCase() === data.toLowerCase(),
        `uninstall entry ${name} is ${JSON.stringify(got)}, want REG_SZ "${data}"`)
    }
    for (const name of ['NoModify', 'NoRepair'])
      check(reg[name]?.type === 'REG_DWORD' && Number(reg[name].data) === 1, `uninstall entry ${name} is ${JSON.stringify(reg[name])}, want DWORD 1`)
    check(reg.EstimatedSize?.type === 'REG_DWORD' && Number(reg.EstimatedSize.data) >= Math.floor(statSync(installed).size / 1024),
      `uninstall entry EstimatedSize is ${JSON.stringify(reg.EstimatedSize)} for a program of ${statSync(installed).size} bytes`)

    // The installed copy took over: it runs once, from the install folder, waiting on the first.
    const url2 = await w.nextURL('the installed copy')
    const copies = wine.copiesOf(installedWin)
    check(copies.length === 1, `the installed copy runs ${copies.length} times: ${JSON.stringify(wine.programs())}`)
    check(/--wait-pid \d+/.test(copies[0].cmd), `the installed copy was started without --wait-pid: ${copies[0].cmd}`)
    check(wine.copiesOf(downloaded).length === 0, 'the downloaded copy still runs')
    state.pid = copies[0].pid
    await w.open(url2)
    await see(w.page, 'VPN для любителей аниме, манги и хентая', 30000)
    await w.shot('installed-copy')
    state.url = url2
  },

  // A second start of the program hands over to the running copy and ends; the first stays.
  async 'second-launch'(w) {
    const second = w.launch(state.installedWin)
    const exit = await Promise.race([second.exit, sleep(START_WAIT).then(() => null)])
    check(exit, 'the second copy still runs after a minute instead of handing over')
    check(exit.code === 0, `the second copy ended with ${JSON.stringify(exit)}`)
    // The first copy may open its own page again; a page of another copy is a second server.
    const fresh = w.allURLs().filter((u) => !w.seenURLs.has(u))
    check(fresh.length === 0, `the second copy served a page of its own: ${fresh.join(', ')}`)
    const copies = w.wine.copiesOf(state.installedWin)
    check(copies.length === 1 && copies[0].pid === state.pid, `after a second launch the running copies are ${JSON.stringify(copies)} (first was ${state.pid})`)
    await w.page.reload()
    await see(w.page, 'VPN для любителей аниме, манги и хентая', 30000)
  },

  // Onboarding, e-mail and the simulator's one-time code lead to the main screen.
  async 'sign-in'(w) {
    const p = w.page
    const email = 'wine@example.com'
    await w.sim.admin('accounts', {
      email,
      simplified_status: 'paid',
      paid_until: new Date(Date.now() + (10 * 24 + 6) * 3600 * 1000).toISOString().replace(/\.\d+Z$/, 'Z'),
    })
    await see(p, 'VPN для любителей аниме, манги и хентая')
    await button(p, 'Продолжить').click()
    await see(p, 'Введите ваш e-mail')
    await p.getByPlaceholder('Электронная почта').fill(email)
    await button(p, 'Отправить код').click()
    await see(p, 'Введите код', 30000)
    const issued = await w.sim.admin(`otp?email=${encodeURIComponent(email)}`)
    check(issued.code === w.otp, `the simulator issued ${issued.code}, expected ${w.otp}`)
    await p.getByPlaceholder('Код', { exact: true }).fill(issued.code)
    await button(p, 'Продолжить').click()
    await until('the main screen', () => p.evaluate(() => location.hash === '#/dashboard'), 30000)
    await button(p, 'ПОДКЛЮЧИТЬСЯ').waitFor({ timeout: 30000 })
    await see(p, 'Осталось 10 дней')
    await w.shot('signed-in')
    const stored = join(w.wine.unix.appdata, PRODUCT, 'userdata.json')
    check(existsSync(stored) && readFileSync(stored, 'utf8').includes(email), `${stored} does not hold the user`)
  },

  // Without the Wintun driver (and under Wine) a connect fails at once with an error that says
  // what is missing, and leaves no tunnel configuration file and no new process behind.
  async connect(w) {
    const p = w.page
    const before = w.wine.programs().map((x) => x.pid).sort()
    const t0 = Date.now()
    await button(p, 'ПОДКЛЮЧИТЬСЯ').click()
    await see(p, 'Не удалось подключиться. Проверьте интернет-соединение.', 60000)
    const secs = (Date.now() - t0) / 1000
    await w.shot('connect-failed')
    const answers = w.answers('ConnectAWG')
    check(answers.length > 0, 'the page made no ConnectAWG call')
    const error = answers.at(-1).error
    check(error, `ConnectAWG did not fail: ${JSON.stringify(answers.at(-1))}`)
    state.connectError = error
    console.log(`  connect failed after ${secs.toFixed(1)} s with: ${error}`)
    check(/wintun|administrator/i.test(error), `the connect error does not name what is missing: ${error}`)
    check(secs < 30, `the connect took ${secs.toFixed(1)} s to fail`)
    // The page's poll brings the button back once the backend reports "disconnected".
    await button(p, 'ПОДКЛЮЧИТЬСЯ').waitFor({ timeout: 30000 })
    const confDir = join(w.wine.unix.temp, 'quorvex')
    const left = existsSync(confDir) ? readdirSync(confDir) : []
    check(left.length === 0, `the connect left ${left.join(', ')} in ${w.wine.win.temp}\\quorvex`)
    const after = w.wine.programs().map((x) => x.pid).sort()
    check(JSON.stringify(after) === JSON.stringify(before), `the connect left processes: ${JSON.stringify(w.wine.programs())}`)
  },

  // Archives whose executable was changed after signing, or was signed by somebody else, are
  // refused: the apply call fails, the page shows the error, the installed copy runs on.
  async 'update-refused'(w) {
    if (!w.opts.authenticodeCert) throw new Skip('no --authenticode-cert/--authenticode-key: the simulator cannot code-sign archives')
    const p = w.page
    for (const [version, kind] of [
      ['1.1.0.76', 'tampered'],
      ['1.1.0.77', 'foreign-signer'],
    ]) {
      const text = `Доступна версия ${version}`
      await w.sim.admin('update', { available_version: version, available_text: { ru: text }, archive: kind })
      await restartInstalled(w)
      await see(p, text, 30000)
      const calls = w.answers('ApplyUpdate').length
      await button(p, 'Обновить').click()
      const answer = await until('the answer to ApplyUpdate', () => w.answers('ApplyUpdate')[calls], 90000)
      check(answer.error, `ApplyUpdate of a ${kind} archive did not fail: ${JSON.stringify(answer)}`)
      console.log(`  ${kind} archive refused with: ${answer.error}`)
      check(/trust|sign/i.test(answer.error), `the refusal of the ${kind} archive does not say it is about the signature: ${answer.error}`)
      await see(p, 'Ошибка установки')
      await w.shot(`update-${kind}`)
      const copies = w.wine.copiesOf(state.installedWin)
      check(copies.length === 1 && copies[0].pid === state.pid, `after the ${kind} archive the running copies are ${JSON.stringify(copies)}`)
      check(stampedVersion(state.installed) === BUILD_VERSION, `after the ${kind} archive the install folder holds ${stampedVersion(state.installed)}`)
    }
    // The copy that refused still serves its page.
    await w.open(state.url)
    await see(p, 'Продлить Premium', 30000).catch(() => see(p, 'VPN для любителей аниме, манги и хентая'))
  },

  // A signed archive of a newer version: download, unpack, "apply-update.bat" under Wine's cmd
  // waits for the old copy to end, copies the new one in and starts it; it reports the new
  // version on its page and in the uninstall entry.
  async update(w) {
    if (!w.opts.authenticodeCert) throw new Skip('no --authenticode-cert/--authenticode-key: the simulator cannot code-sign archives')
    const p = w.page
    const version = '1.1.0.78'
    const text = `Доступна версия ${version}`
    await w.sim.admin('update', { available_version: version, available_text: { ru: text } })
    await restartInstalled(w)
    await see(p, text, 30000)
    await w.shot('update-offer')
    const calls = w.answers('ApplyUpdate').length
    await button(p, 'Обновить').click()
    await until(
      'the old copy to end',
      () => {
        const answer = w.answers('ApplyUpdate')[calls]
        if (answer?.error) throw new StepError(`ApplyUpdate failed: ${answer.error}`)
        return !w.wine.programs().some((x) => x.pid === state.pid)
      },
      90000,
    )
    const progress = w.events('update_progress')
    for (const stage of ['download', 'extract'])
      check(progress.some(([s, v]) => s === stage && v === 0) && progress.some(([s, v]) => s === stage && v === 100),
        `no ${stage} progress from 0 to 100: ${JSON.stringify(progress.slice(-8))}`)
    check(progress.some(([s, v]) => s === 'apply' && v === 100), `no apply progress: ${JSON.stringify(progress.slice(-8))}`)

    const url = await w.nextURL('the updated copy', 120000)
    await w.open(url)
    const line = await p.getByText(/^v\d+\.\d+\.\d+\.\d+( d: .{4})?$/).first().textContent({ timeout: 30000 })
    check(line.startsWith(`v${version}`), `the updated copy shows "${line}"`)
    await w.shot('updated')
    check(stampedVersion(state.installed) === version, `the install folder holds ${stampedVersion(state.installed)}`)
    const copies = w.wine.copiesOf(state.installedWin)
    check(copies.length === 1, `after the update the program runs ${copies.length} times from the install folder: ${JSON.stringify(w.wine.programs())}`)
    state.pid = copies[0].pid
    state.url = url
    await until('the uninstall entry to name the new version', () => w.wine.regQuery(UNINSTALL_KEY)?.DisplayVersion?.data === version, 30000)
    // The staging folders stay (the script's PowerShell clean-up has no PowerShell under Wine),
    // but the script deletes itself.
    const staging = readdirSync(w.wine.unix.temp).filter((n) => n.startsWith('awg-update-'))
    check(staging.length > 0, `no staging folder in ${w.wine.win.temp}`)
    for (const dir of staging)
      check(!existsSync(join(w.wine.unix.temp, dir, 'apply-update.bat')), `${dir}\\apply-update.bat was not deleted by itself`)
  },

  // "--uninstall --silent" removes the install folder, the uninstall entry and the program's key
  // and ends the running copy.
  async uninstall(w) {
    const wine = w.wine
    check(wine.regQuery(PROGRAM_KEY), `${PROGRAM_KEY} does not exist before the uninstall (the device id lives there)`)
    w.keepProgramLogs('before-uninstall')
    // Started the way the system's list of programs starts "QuietUninstallString": from the
    // system folder (a working folder inside the install folder would keep it from going).
    const u = w.launch(state.installedWin, ['--uninstall', '--silent'], 'C:\\windows\\system32')
    // The uninstaller ends the program by its image name, itself included.
    const exit = await Promise.race([u.exit, sleep(START_WAIT).then(() => null)])
    check(exit, 'the uninstaller still runs after a minute')
    check(/\[uninstall\] start product=ostrel silent=true/.test(u.log), `the uninstaller did not start silently: ${u.tail(10)}`)
    check(!/\[uninstall\] launch script:/.test(u.log), `the uninstall script did not start: ${u.tail(10)}`)
    const folder = join(wine.unix.appdata, PRODUCT)
    await until('the install folder to go', () => !existsSync(folder), 60000).catch((err) => {
      const scripts = readdirSync(wine.unix.temp).filter((n) => n.startsWith('awg-uninstall-'))
      throw new StepError(
        `${err.message}; left in it: ${existsSync(folder) ? readdirSync(folder).join(', ') : '-'}; ` +
          `running: ${JSON.stringify(wine.programs())}; script folders: ${scripts.join(', ') || '-'}`,
      )
    })
    check(wine.regQuery(UNINSTALL_KEY) === null, `${UNINSTALL_KEY} is left`)
    check(wine.regQuery(PROGRAM_KEY) === null, `${PROGRAM_KEY} is left`)
    await until('every copy of the program to end', () => wine.programs().length === 0, 30000)
  },
}

// ---- main ----

async function main() {
  for (const k of ['exe', 'devservice', 'frontend', 'out']) if (!args[k]) throw new Error(`missing --${k}`)
  const opts = {
    exe: resolve(args.exe),
    devservice: resolve(args.devservice),
    out: resolve(args.out),
    signingKey: typeof args['signing-key'] === 'string' && existsSync(args['signing-key']) ? resolve(args['signing-key']) : '',
    authenticodeCert: typeof args['authenticode-cert'] === 'string' ? resolve(args['authenticode-cert']) : '',
    authenticodeKey: typeof args['authenticode-key'] === 'string' ? resolve(args['authenticode-key']) : '',
    // Without "--shell=browser" every copy hands its page to the default browser (our recorder),
    // also the copies the install and the update start; with it only the first one shows its
    // page, on standard output.
    // Keeps the run's folder with the (stopped) Wine prefix for a look afterwards.
    keep: args.keep === true,
    systemTools: typeof args['system-tools'] === 'string' ? args['system-tools'].split(',').filter(Boolean).map((p) => resolve(p)) : [],
    exeArgs: typeof args['exe-args'] === 'string' ? args['exe-args'].split(' ').filter(Boolean) : [],
  }
  if (!existsSync(opts.exe)) throw new Skip(`the executable ${opts.exe} is not built`)
  if (!existsSync(opts.devservice)) throw new Skip(`the simulator ${opts.devservice} is not built (build target devservice in the Linux build)`)
  if (!existsSync(WINE) || !existsSync(WINESERVER)) throw new Skip(`Wine is not installed (${WINE})`)
  if (!existsSync(CHROMIUM)) throw new Skip(`${CHROMIUM} is not installed`)
  if (opts.authenticodeCert && !(existsSync(opts.authenticodeCert) && existsSync(opts.authenticodeKey))) {
    console.log(`note: the code-signing certificate ${opts.authenticodeCert} or its key is missing; the update steps are skipped`)
    opts.authenticodeCert = opts.authenticodeKey = ''
  }
  const pw = await loadPlaywright(resolve(args.frontend))

  let wanted = STEPS
  if (typeof args.steps === 'string') {
    const picked = args.steps.split(',')
    for (const s of picked) if (!STEPS.includes(s)) throw new Error(`unknown step ${s}; steps: ${STEPS.join(', ')}`)
    const need = new Set(picked.flatMap((s) => [s, ...NEEDS[s]]))
    wanted = STEPS.filter((s) => need.has(s))
  }

  bringUpLoopback()
  if (!(await portFree(SIM_PORT))) {
    throw new Skip(
      `127.0.0.1:${SIM_PORT} is in use: the program's built-in sources point there, so the simulator ` +
        'must listen there (run as root to get a private network namespace)',
    )
  }

  const w = new World(pw, opts)
  let failed = null
  const skipped = []
  try {
    const t0 = Date.now()
    await w.start()
    console.log(`ok   set-up (${((Date.now() - t0) / 1000).toFixed(1)} s): simulator, Chromium and a fresh Wine prefix`)
    console.log(`  profile ${w.wine.win.profile}, application data ${w.wine.win.appdata}, temporary files ${w.wine.win.temp}`)
    for (const name of wanted) {
      const t = Date.now()
      try {
        await steps[name](w)
        console.log(`ok   ${name} (${((Date.now() - t) / 1000).toFixed(1)} s)`)
      } catch (err) {
        if (err instanceof Skip) {
          skipped.push(name)
          console.log(`SKIP ${name}: ${err.message}`)
          continue
        }
        failed = name
        console.log(`FAIL ${name} (${((Date.now() - t) / 1000).toFixed(1)} s): ${err instanceof StepError ? err.message : err.stack || err}`)
        break
      }
    }
  } catch (err) {
    failed = 'set-up'
    console.log(`FAIL set-up: ${err instanceof StepError ? err.message : err.stack || err}`)
  }
  if (failed) {
    for (const p of w.procs) console.log(`--- ${p.name} output (last lines) ---\n${p.tail(30)}`)
    if (w.sim.proc) console.log(`--- devservice output (last lines) ---\n${w.sim.proc.tail(20)}`)
    const errs = w.console.filter((l) => /error|failed/i.test(l))
    if (errs.length) console.log(`--- page console (errors) ---\n${errs.slice(-20).join('\n')}`)
  }
  await w.close(!!failed)
  console.log(`logs and screenshots in ${opts.out}`)
  if (failed) return 1
  return 0
}

// The run being made, for the clean-up on every way out (a time-out of the test ends us with a
// signal): its processes, its Wine prefix's processes, its folder.
let current = null

function cleanUp() {
  killAll()
  current?.wine?.tearDown()
  if (args.keep !== true) removeRoot(process.env.OSTREL_E2E_WINE_ROOT)
}

for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(sig, () => {
    cleanUp()
    process.exit(1)
  })
}
process.on('exit', cleanUp)

main().then(
  (code) => process.exit(code),
  (err) => {
    cleanUp()
    if (err instanceof Skip) {
      console.log(`SKIP: ${err.message}`)
      process.exit(SKIP)
    }
    console.log(`ERROR: ${err.stack || err}`)
    process.exit(1)
  },
)
