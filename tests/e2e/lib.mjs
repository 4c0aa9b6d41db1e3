// Helpers shared by the end-to-end tests: a private home for each run of the executable, its
// start with the "ui-url:" line read from standard output, and headless Chromium.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, mkdirSync, copyFileSync, chmodSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import http from 'node:http';
import { chromium } from 'playwright-core';

export const OSTREL_EXE = process.env.OSTREL_EXE;
export const HARNESS_EXE = process.env.OSTREL_HARNESS;
export const DEVSERVICE_EXE = process.env.OSTREL_DEVSERVICE;

// A fresh home with the folders the program writes to, removed by the returned cleanup.
export function privateHome() {
  const home = mkdtempSync(join(tmpdir(), 'ostrel-e2e-'));
  const env = {
    ...process.env,
    HOME: home,
    APPDATA: join(home, 'appdata'),
    LOCALAPPDATA: join(home, 'localappdata'),
    XDG_DATA_HOME: join(home, 'data'),
    XDG_STATE_HOME: join(home, 'state'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    TMPDIR: join(home, 'tmp'),
  };
  for (const k of ['APPDATA', 'LOCALAPPDATA', 'XDG_DATA_HOME', 'XDG_STATE_HOME', 'XDG_CONFIG_HOME',
    'XDG_CACHE_HOME', 'TMPDIR']) {
    mkdirSync(env[k], { recursive: true });
  }
  return { home, env, cleanup: () => rmSync(home, { recursive: true, force: true }) };
}

// The executable as an installed copy: the build's file and its signature copied into the
// install folder of the private application-data folder, where it opens without installing
// itself first (a copy started elsewhere installs itself and hands over to the installed one).
export function installedCopy(exe, env) {
  const dir = join(env.APPDATA, 'ostrel');
  mkdirSync(dir, { recursive: true });
  const target = join(dir, 'ostrel');
  copyFileSync(exe, target);
  chmodSync(target, 0o755);
  if (existsSync(`${exe}.sig`)) copyFileSync(`${exe}.sig`, `${target}.sig`);
  return target;
}

// Starts a program and collects its output lines.
export function start(exe, args, env) {
  const proc = spawn(exe, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const out = { stdout: [], stderr: '' };
  let partial = '';
  const waiters = [];
  proc.stdout.on('data', (d) => {
    partial += d.toString();
    const lines = partial.split('\n');
    partial = lines.pop();
    for (const l of lines) {
      out.stdout.push(l);
      for (const w of [...waiters]) w();
    }
  });
  proc.stderr.on('data', (d) => { out.stderr += d.toString(); });
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  return {
    proc,
    out,
    exited,
    // The first stdout line that matches, within the time limit.
    async line(re, ms = 30000) {
      const deadline = Date.now() + ms;
      for (;;) {
        const hit = out.stdout.find((l) => re.test(l));
        if (hit) return hit;
        if (Date.now() > deadline || proc.exitCode !== null) {
          throw new Error(`no line matching ${re}; stdout=${JSON.stringify(out.stdout)} stderr=${out.stderr}`);
        }
        await new Promise((r) => { waiters.push(r); setTimeout(r, 200); });
        waiters.length = 0;
      }
    },
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
      const t = setTimeout(() => proc.kill('SIGKILL'), 10000);
      const r = await exited;
      clearTimeout(t);
      return r;
    },
  };
}

// Starts the program with the browser shell and gives its page URL.
export async function startBrowserShell(exe, env, extraArgs = []) {
  if (exe === OSTREL_EXE) exe = installedCopy(exe, env);
  const app = start(exe, ['--shell=browser', ...extraArgs], env);
  const line = await app.line(/^ui-url: /);
  return { app, url: line.slice('ui-url: '.length) };
}

export async function launchChromium() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// One raw HTTP request (with the headers exactly as given) and its status code.
export function rawStatus(url, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { headers });
    req.on('response', (res) => { res.resume(); resolve(res.statusCode); });
    req.on('upgrade', (res, socket) => { socket.destroy(); resolve(res.statusCode); });
    req.on('error', reject);
    req.end();
  });
}

// Number of distinct colours in a region of a PNG screenshot (ImageMagick).
export function colourCount(png, geometry) {
  const convert = '/usr/bin/convert';
  return Number(execFileSync(convert, [png, '-crop', geometry, '+repage', '-format', '%k', 'info:']).toString());
}

export function screenshot(path) {
  execFileSync('import', ['-window', 'root', path]);
}
