// Processes and fixtures for the end-to-end tests of the page: the service simulator, the
// executable in browser-shell mode, headless Chromium, private data folders, and the clean-up
// of everything started here.

import { spawn, spawnSync } from 'node:child_process'
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, writeFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { get as httpGet } from 'node:http'
import { createServer } from 'node:net'
import { pathToFileURL } from 'node:url'

export const SKIP = 77

// The country list and the help catalogue have no run-time override: they always come from the
// build-time base URL, which is the simulator's default address.
export const SIM_PORT = 8787

export class Skip extends Error {}

export function parseArgs(argv) {
  const out = {}
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i]
    if (!a.startsWith('--')) continue
    const eq = a.indexOf('=')
    if (eq > 0) out[a.slice(2, eq)] = a.slice(eq + 1)
    else if (i + 1 < argv.length && !argv[i + 1].startsWith('--')) out[a.slice(2)] = argv[++i]
    else out[a.slice(2)] = true
  }
  return out
}

// Runs this very script again in fresh network and process namespaces when we may: the
// single-instance lock (an abstract socket) and port 8787 then belong to this run alone, and
// every process started inside dies with the namespace however the run ends (a signal to this
// process kills `unshare`, whose child is killed with it, and with that child the namespace).
// Resolves to the exit code of the isolated run, or null when the run goes on here.
export async function reexecIsolated() {
  if (process.env.OSTREL_E2E_ISOLATED || inRig()) return null
  if (typeof process.getuid !== 'function' || process.getuid() !== 0) return null
  if (spawnSync('unshare', ['--net', 'true']).status !== 0) return null
  const child = spawn(
    'unshare',
    ['--net', '--pid', '--mount-proc', '--fork', '--kill-child', process.execPath, ...process.argv.slice(1)],
    { stdio: 'inherit', env: { ...process.env, OSTREL_E2E_ISOLATED: '1' } },
  )
  const forward = () => {
    try {
      child.kill('SIGKILL')
    } catch {}
  }
  for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(sig, forward)
  return new Promise((resolve, reject) => {
    child.once('error', reject)
    child.once('exit', (code, signal) => resolve(code ?? (signal ? 1 : 0)))
  })
}

// Set by connect-rig.sh to the simulator's fixed one-time code: the run is already inside the
// namespace rig's client namespace (scripts/lib/nsrig.sh), whose simulator runs in the service
// namespace with a real tunnel end.
export function inRig() {
  return !!process.env.OSTREL_E2E_RIG
}

// The rig's addresses: the client's outside the tunnel, and the simulator's on the tunnel end
// (reachable outside the tunnel before connecting and through it after).
export const RIG_CLIENT_IP = '10.99.8.2'
export const RIG_SIM_URL = `http://198.18.0.1:${SIM_PORT}`

export function bringUpLoopback() {
  if (!process.env.OSTREL_E2E_ISOLATED) return
  const r = spawnSync('ip', ['link', 'set', 'lo', 'up'], { encoding: 'utf8' })
  if (r.status !== 0) throw new Error(`ip link set lo up: ${r.stderr || r.error}`)
}

export function portFree(port) {
  return new Promise((resolve) => {
    const srv = createServer()
    srv.once('error', () => resolve(false))
    srv.listen(port, '127.0.0.1', () => srv.close(() => resolve(true)))
  })
}

export async function loadPlaywright(frontendDir) {
  let entry
  try {
    entry = createRequire(join(frontendDir, 'package.json')).resolve('playwright-core')
  } catch {
    throw new Skip(`playwright-core is not installed in ${frontendDir} (run scripts/install-deps)`)
  }
  const mod = await import(pathToFileURL(entry).href)
  return mod.chromium ? mod : mod.default
}

// ---- processes ----

const running = new Set()

// A child whose output goes to a log file; `waitLine` resolves with the first stdout line that
// matches, or fails when the process ends first.
export class Proc {
  constructor(name, cmd, args, { env, cwd, logFile }) {
    this.name = name
    this.logFile = logFile
    this.log = ''
    this.exited = false
    this.child = spawn(cmd, args, { env, cwd, stdio: ['ignore', 'pipe', 'pipe'] })
    running.add(this)
    this.exit = new Promise((resolve) => {
      this.child.once('exit', (code, signal) => {
        this.exited = true
        running.delete(this)
        this.log += `\n[${name} exited code=${code} signal=${signal}]\n`
        resolve({ code, signal })
      })
      this.child.once('error', (err) => {
        this.exited = true
        running.delete(this)
        this.log += `\n[${name} failed to start: ${err.message}]\n`
        resolve({ code: -1, signal: null })
      })
    })
    this.stdoutBuf = ''
    this.lineWaiters = []
    this.child.stdout.on('data', (d) => {
      const s = d.toString()
      this.log += s
      this.stdoutBuf += s
      let nl
      while ((nl = this.stdoutBuf.indexOf('\n')) >= 0) {
        const line = this.stdoutBuf.slice(0, nl)
        this.stdoutBuf = this.stdoutBuf.slice(nl + 1)
        for (const w of [...this.lineWaiters]) {
          const m = line.match(w.re)
          if (m) {
            this.lineWaiters.splice(this.lineWaiters.indexOf(w), 1)
            w.resolve(m)
          }
        }
      }
    })
    this.child.stderr.on('data', (d) => (this.log += d.toString()))
  }

  waitLine(re, timeoutMs) {
    return new Promise((resolve, reject) => {
      const w = { re, resolve }
      this.lineWaiters.push(w)
      const t = setTimeout(() => reject(new Error(`${this.name}: no line matching ${re} within ${timeoutMs} ms`)), timeoutMs)
      w.resolve = (m) => {
        clearTimeout(t)
        resolve(m)
      }
      this.exit.then(() => {
        clearTimeout(t)
        reject(new Error(`${this.name} ended before printing a line matching ${re}`))
      })
    })
  }

  // SIGTERM, then SIGKILL when it has not ended after `graceMs`.
  async stop(graceMs = 3000) {
    if (!this.exited) {
      try {
        this.child.kill('SIGTERM')
      } catch {}
      const t = setTimeout(() => {
        try {
          if (!this.exited) this.child.kill('SIGKILL')
        } catch {}
      }, graceMs)
      await this.exit
      clearTimeout(t)
    }
    this.flush()
  }

  flush() {
    if (this.logFile) writeFileSync(this.logFile, this.log)
  }

  tail(lines = 40) {
    return this.log.split('\n').slice(-lines).join('\n')
  }
}

export function killAll() {
  for (const p of running) {
    try {
      p.child.kill('SIGKILL')
    } catch {}
  }
}

// ---- the simulator ----

export class Simulator {
  // extraArgs: further flags (update archives: --update-exe, --signing-key).
  constructor(bin, dir, otpCode, extraArgs = []) {
    this.bin = bin
    this.dir = dir
    this.otpCode = otpCode
    this.extraArgs = extraArgs
    this.base = `http://127.0.0.1:${SIM_PORT}`
  }

  async start() {
    this.proc = new Proc(
      'devservice',
      this.bin,
      ['--listen', `127.0.0.1:${SIM_PORT}`, '--data', join(this.dir, 'accounts.json'), '--otp-code', this.otpCode, ...this.extraArgs],
      { env: { ...process.env }, logFile: join(this.dir, 'devservice.log') },
    )
    await this.proc.waitLine(/^devservice-url: (\S+)/, 10000)
  }

  async admin(action, body, method = body === undefined ? 'GET' : 'POST') {
    const res = await fetch(`${this.base}/admin/${action}`, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    })
    const text = await res.text()
    if (!res.ok) throw new Error(`simulator admin ${action}: ${res.status} ${text}`)
    return JSON.parse(text)
  }

  async productConfig() {
    const res = await fetch(`${this.base}/ostrel/desktop/config.json`)
    if (!res.ok) throw new Error(`simulator config: ${res.status}`)
    return res.json()
  }

  async hits(path) {
    const all = await this.admin('requests')
    return all[path] ?? 0
  }
}

// The rig's simulator, started by the rig in its own namespace: nothing to start or stop here.
// Its admin API answers on its own loopback only; the rig hands over a command that calls it.
export class RigSimulator {
  constructor(adminCommand) {
    this.adminCommand = adminCommand
    this.base = `http://127.0.0.1:${SIM_PORT}`
  }

  async start() {
    for (const url of [this.base, RIG_SIM_URL]) {
      const addr = await callerAddress(url).catch((err) => {
        throw new Error(`the rig's simulator does not answer at ${url}: ${err.message}`)
      })
      if (!addr) throw new Error(`the rig's simulator at ${url} gave no address`)
    }
  }

  async admin(action, body, method = body === undefined ? 'GET' : 'POST') {
    if (!this.adminCommand) throw new Error(`simulator admin ${action}: the rig gave no admin command`)
    const r = spawnSync(this.adminCommand, [method, action], {
      input: body === undefined ? '' : JSON.stringify(body),
      encoding: 'utf8',
      timeout: 10000,
    })
    if (r.status !== 0) throw new Error(`simulator admin ${action}: ${(r.stdout + r.stderr).trim() || r.error || `status ${r.status}`}`)
    return JSON.parse(r.stdout)
  }
}

// GET <base>/ip on a fresh connection (a pooled one would outlive a route change and keep the
// old path): the caller's address as the simulator sees it.
export function callerAddress(base, timeoutMs = 4000) {
  return new Promise((resolve, reject) => {
    const req = httpGet(`${base}/ip`, { agent: false, timeout: timeoutMs }, (res) => {
      let body = ''
      res.setEncoding('utf8')
      res.on('data', (d) => (body += d))
      res.on('end', () => {
        if (res.statusCode !== 200) return reject(new Error(`GET ${base}/ip: HTTP ${res.statusCode} ${body}`))
        resolve(body.trim())
      })
      res.on('error', reject)
    })
    req.on('timeout', () => req.destroy(new Error(`GET ${base}/ip: no answer within ${timeoutMs} ms`)))
    req.on('error', reject)
  })
}

// ---- the executable ----

// Private folders for every place the executable may write to; the same folders are reused
// across restarts within one test, so stored user and settings survive them.
export function makeUserDirs(root) {
  const d = {
    home: join(root, 'home'),
    appdata: join(root, 'appdata'),
    localappdata: join(root, 'localappdata'),
    config: join(root, 'config'),
    cache: join(root, 'cache'),
    runtime: join(root, 'runtime'),
    datadirs: join(root, 'datadirs'),
    tmp: join(root, 'tmp'),
  }
  for (const p of Object.values(d)) mkdirSync(p, { recursive: true, mode: 0o700 })
  return d
}

export function executableEnv(dirs, simBase) {
  const env = { ...process.env }
  // No desktop: links must not open anywhere, and nothing may reach the user's session.
  for (const k of ['DISPLAY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'XDG_SESSION_TYPE', 'BROWSER']) delete env[k]
  Object.assign(env, {
    HOME: dirs.home,
    USERPROFILE: dirs.home,
    APPDATA: dirs.appdata,
    LOCALAPPDATA: dirs.localappdata,
    XDG_DATA_HOME: dirs.appdata,
    XDG_STATE_HOME: dirs.localappdata,
    XDG_CONFIG_HOME: dirs.config,
    XDG_CACHE_HOME: dirs.cache,
    XDG_RUNTIME_DIR: dirs.runtime,
    XDG_DATA_DIRS: dirs.datadirs,
    TEMP: dirs.tmp,
    TMP: dirs.tmp,
    TMPDIR: dirs.tmp,
    AWG_CONFIG_URL: `${simBase}/ostrel/desktop/config.json`,
  })
  return env
}

export class App {
  constructor(bin, dirs, simBase, logDir) {
    this.bin = bin
    this.dirs = dirs
    this.simBase = simBase
    this.logDir = logDir
    this.starts = 0
  }

  // The executable runs as an installed copy: the build's file and its signature copied into the
  // install folder of the private application-data folder (started elsewhere, it would install
  // itself and hand over first).
  installedBin() {
    if (this.startFrom) return this.startFrom
    const dir = join(this.dirs.appdata, 'ostrel')
    const target = join(dir, 'ostrel')
    if (!existsSync(target)) {
      mkdirSync(dir, { recursive: true, mode: 0o700 })
      copyFileSync(this.bin, target)
      chmodSync(target, 0o755)
      if (existsSync(`${this.bin}.sig`)) copyFileSync(`${this.bin}.sig`, `${target}.sig`)
    }
    return target
  }

  async start() {
    this.starts++
    this.proc = new Proc('ostrel', this.installedBin(), ['--shell=browser'], {
      env: this.env(),
      cwd: this.dirs.home,
      logFile: join(this.logDir, `ostrel-${this.starts}.log`),
    })
    try {
      const m = await this.proc.waitLine(/^ui-url: (\S+)/, 20000)
      this.url = m[1]
    } catch (err) {
      if (this.proc.exited && !/ui-url/.test(this.proc.log)) {
        throw new Error(
          `${err.message}; an executable that ends at once without its URL usually found another ` +
            `copy holding the single-instance lock (run as root for an isolated run). Output:\n${this.proc.tail()}`,
        )
      }
      throw err
    }
    return this.url
  }

  // The environment of the executable; envOverride replaces single variables (a flow that
  // moves the application-data folder).
  env() {
    return { ...executableEnv(this.dirs, this.simBase), ...(this.envOverride ?? {}) }
  }

  // The installed executable of this run.
  installedPath() {
    const e = this.env()
    return join(e.APPDATA, 'ostrel', 'ostrel')
  }

  // The first copy, and copies started by an install or update hand-over (they run in a session
  // of their own, so they are found by the exact path of the installed executable).
  async stop() {
    await this.proc?.stop(5000)
    for (const pid of pidsOfExe(this.installedPath())) {
      try {
        process.kill(pid, 'SIGKILL')
      } catch {}
    }
  }

  // The stored files, as the backend keeps them in its data folder.
  dataFile(name) {
    return join(this.dirs.appdata, 'ostrel', name)
  }

  readJSON(name) {
    const p = this.dataFile(name)
    if (!existsSync(p)) return null
    const text = readFileSync(p, 'utf8').trim()
    return text ? JSON.parse(text) : null
  }
}

// This user's processes whose executable is exactly path.
export function pidsOfExe(path) {
  const pids = []
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue
    let exe
    try {
      exe = readlinkSync(`/proc/${name}/exe`)
    } catch {
      continue
    }
    if (exe === path || exe === `${path} (deleted)`) pids.push(Number(name))
  }
  return pids
}

export function makeRoot(prefix) {
  return mkdtempSync(join(tmpdir(), prefix))
}

export function removeRoot(root) {
  try {
    rmSync(root, { recursive: true, force: true })
  } catch {}
}
