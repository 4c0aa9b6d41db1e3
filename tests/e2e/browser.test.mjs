// The real executable with the browser shell, driven in headless Chromium: the page loads
// through the per-run secret, bound methods answer through the bridge (errors as their text),
// other origins are refused, and events reach the page's listeners.
import { test, before, after } from 'node:test';
import http from 'node:http';
import net from 'node:net';
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, readlinkSync, realpathSync, renameSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { OSTREL_EXE, HARNESS_EXE, DEVSERVICE_EXE, start, privateHome, startBrowserShell, launchChromium, rawStatus, installedCopy } from './lib.mjs';

let browser;
before(async () => { browser = await launchChromium(); });
after(async () => { await browser?.close(); });

// Calls a bound method from inside the page over a WebSocket of its own, presenting the secret
// in the upgrade URL as backend.ts does. The page has taken the secret out of its address by
// then, so the test hands it in.
let runSecret = '';
async function callFromPage(page, method, args, secret = runSecret) {
  return page.evaluate(async ({ method, args, secret }) => {
    const ws = new WebSocket(`ws://${location.host}/bridge?secret=${secret}`);
    await new Promise((res, rej) => { ws.onopen = res; ws.onerror = () => rej(new Error('ws failed')); });
    const answer = await new Promise((res) => {
      ws.onmessage = (e) => { const m = JSON.parse(e.data); if (m.id === 99) res(m); };
      ws.send(JSON.stringify({ id: 99, method, args }));
    });
    ws.close();
    return answer;
  }, { method, args, secret });
}

async function startShell(exe, env, extraArgs) {
  const r = await startBrowserShell(exe, env, extraArgs);
  runSecret = new URL(r.url).searchParams.get('secret');
  return r;
}

// A plain local server on another port that records what each request carried.
async function recordingServer() {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push({ url: req.url, headers: req.headers });
    res.setHeader('Content-Type', 'text/html');
    res.end('<!doctype html><title>other</title><p>another local server</p>');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { seen, url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((r) => server.close(r)) };
}

test('the real program serves its page and answers bound methods', async () => {
  const { env, cleanup } = privateHome();
  const { app, url } = await startShell(OSTREL_EXE, env);
  try {
    assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/\?secret=[0-9a-f]{32,}$/);
    assert.equal(app.out.stdout.filter((l) => l.startsWith('ui-url: ')).length, 1);

    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    const resp = await page.goto(url);
    assert.equal(resp.status(), 200);
    // The page's own module rendered something into the document.
    await page.waitForFunction(() => document.body && document.body.innerText.trim().length > 0, null, { timeout: 20000 });
    assert.deepEqual(errors, []);

    assert.deepEqual(await callFromPage(page, 'GetAppVersion', []), { id: 99, result: '1.1.0.75' });
    const values = await callFromPage(page, 'GetSettingValues', []);
    assert.equal(typeof values.result, 'object');
    const user = await callFromPage(page, 'LoadUserData', []);
    assert.ok(!('error' in user), JSON.stringify(user));
    assert.equal(user.result, null);

    // Errors arrive as their text only.
    assert.deepEqual(await callFromPage(page, 'NoSuchMethod', []), { id: 99, error: 'unknown method "NoSuchMethod"' });
    assert.deepEqual(await callFromPage(page, 'GetOTPCode', ['a@b.c']),
      { id: 99, error: 'wrong number of arguments for GetOTPCode: got 1, want 3' });
    const wrongKind = await callFromPage(page, 'UpdateSetting', [1, 'x']);
    assert.match(wrongKind.error, /^invalid argument 1 for UpdateSetting: /);
    // Before a sign-in the service calls report the missing pieces, not a crash.
    const login = await callFromPage(page, 'LoginWithVPNKey', ['vpn://nonsense']);
    assert.equal(typeof login.error, 'string');

    // The program is still there after all of that.
    assert.equal(app.proc.exitCode, null);
    await page.close();
  } finally {
    const r = await app.stop();
    cleanup();
    assert.ok(r.code === 0 || r.signal === 'SIGTERM', JSON.stringify(r));
  }
});

test('page files need no secret; the bridge does; other hosts and origins are refused', async () => {
  const { env, cleanup } = privateHome();
  const { app, url } = await startShell(OSTREL_EXE, env);
  try {
    const u = new URL(url);
    const secret = u.searchParams.get('secret');
    const base = `${u.origin}`;
    // The page acts on nothing by itself.
    assert.equal(await rawStatus(`${base}/`), 200);
    assert.equal(await rawStatus(`${base}/?secret=wrong`), 200);
    assert.equal(await rawStatus(`${base}/`, { Origin: 'http://evil.example' }), 403);
    // A name rebound to 127.0.0.1 keeps its own Host.
    assert.equal(await rawStatus(`${base}/`, { Host: `evil.example:${u.port}` }), 421);
    assert.equal(await rawStatus(`${base}/`, { Host: `localhost:${u.port}` }), 200);
    const ws = { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
      'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' };
    assert.equal(await rawStatus(`${base}/bridge?secret=${secret}`, { ...ws, Origin: base }), 101);
    assert.equal(await rawStatus(`${base}/bridge?secret=${secret}`, { ...ws, Origin: 'http://evil.example' }), 403);
    assert.equal(await rawStatus(`${base}/bridge?secret=${secret}`,
      { ...ws, Origin: base, Host: `evil.example:${u.port}` }), 421);
    // Without the secret no bound method can be called, whatever cookie comes along.
    assert.equal(await rawStatus(`${base}/bridge`, { ...ws, Origin: base }), 403);
    assert.equal(await rawStatus(`${base}/bridge`, { ...ws, Origin: base, Cookie: `ostrel_secret=${secret}` }), 403);

    // A page of another origin cannot reach the bridge from the browser either.
    const page = await browser.newPage();
    await page.goto('about:blank');
    const opened = await page.evaluate(async (target) => new Promise((res) => {
      const s = new WebSocket(target);
      s.onopen = () => res(true);
      s.onerror = () => res(false);
    }), `ws://${u.host}/bridge?secret=${secret}`);
    assert.equal(opened, false);
    await page.close();
  } finally {
    await app.stop();
    cleanup();
  }
});

test('the secret stays with our page: not in its address, cookies, or what other local servers get', async () => {
  const { env, cleanup } = privateHome();
  const { app, url } = await startShell(OSTREL_EXE, env);
  const other = await recordingServer();
  const context = await browser.newContext();
  try {
    const secret = new URL(url).searchParams.get('secret');
    const page = await context.newPage();
    await page.goto(url);
    // The title bar's version line came through the bridge.
    await page.getByText(/^v1\.1\.0\.75/).waitFor({ timeout: 20000 });
    assert.ok(!page.url().includes(secret), `the address still shows the secret: ${page.url()}`);
    assert.deepEqual(await context.cookies(), []);
    // No entry of the tab's history holds it either.
    const visited = [];
    for (let i = 0; i < 5 && await page.goBack(); i++) visited.push(page.url());
    assert.ok(visited.every((u) => !u.includes(secret)), JSON.stringify(visited));
    await page.goto(new URL(url).origin + '/');

    // A reload keeps the page working without the secret in its address.
    await page.reload();
    await page.getByText(/^v1\.1\.0\.75/).waitFor({ timeout: 20000 });

    // Another local server, opened in a new tab and reached by a link from our page.
    const tab = await context.newPage();
    await tab.goto(other.url);
    await page.evaluate((href) => {
      const a = document.createElement('a');
      a.href = href + 'from-link';
      a.textContent = 'other';
      a.id = 'other-link';
      document.body.appendChild(a);
    }, other.url);
    await page.click('#other-link');
    await page.waitForURL(/from-link/);
    assert.ok(other.seen.length >= 2, JSON.stringify(other.seen));
    for (const r of other.seen) {
      assert.ok(!JSON.stringify(r).includes(secret), `another server received the secret: ${JSON.stringify(r)}`);
    }
    // From there, the bridge stays shut.
    const reached = await page.evaluate(async (target) => new Promise((res) => {
      const s = new WebSocket(target);
      s.onopen = () => res(true);
      s.onerror = () => res(false);
    }), `ws://${new URL(url).host}/bridge`);
    assert.equal(reached, false);
  } finally {
    await context.close();
    await other.close();
    await app.stop();
    cleanup();
  }
});

test('idle and trickling connections of another local client do not lock the page out', async () => {
  const { env, cleanup } = privateHome();
  const { app, url } = await startShell(OSTREL_EXE, env);
  const port = Number(new URL(url).port);
  const sockets = [];
  let trickle;
  try {
    for (let i = 0; i < 70; i++) {
      const s = net.connect(port, '127.0.0.1');
      s.on('error', () => {});
      sockets.push(s);
    }
    const loris = net.connect(port, '127.0.0.1');
    loris.on('error', () => {});
    let lorisClosedAt = 0;
    loris.on('close', () => { lorisClosedAt = Date.now(); });
    const lorisStart = Date.now();
    loris.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`);
    trickle = setInterval(() => { if (!loris.destroyed) loris.write('X-A: b\r\n'); }, 500);

    const page = await browser.newPage();
    await page.goto(url);
    await page.getByText(/^v1\.1\.0\.75/).waitFor({ timeout: 20000 });
    assert.deepEqual(await callFromPage(page, 'GetAppVersion', []), { id: 99, result: '1.1.0.75' });
    await page.close();

    // The trickle is cut off at the head's deadline rather than living on.
    for (let i = 0; i < 60 && !lorisClosedAt; i++) await new Promise((r) => setTimeout(r, 250));
    assert.ok(lorisClosedAt, 'the slow connection was still open after 15 s');
    assert.ok(lorisClosedAt - lorisStart < 15000);
  } finally {
    clearInterval(trickle);
    for (const s of sockets) s.destroy();
    await app.stop();
    cleanup();
  }
});

test('the page says so when the application is gone', async () => {
  const { env, cleanup } = privateHome();
  const { app, url } = await startShell(OSTREL_EXE, env);
  try {
    const page = await browser.newPage();
    await page.goto(url);
    await page.getByText(/^v1\.1\.0\.75/).waitFor({ timeout: 20000 });
    assert.equal(await page.getByRole('alertdialog').count(), 0);
    await app.stop();
    const notice = page.getByRole('alertdialog');
    await notice.waitFor({ timeout: 10000 });
    assert.match(await notice.textContent(), /Приложение не отвечает/);
    await page.close();
  } finally {
    await app.stop();
    cleanup();
  }
});

test('events reach the page listeners through the bridge', async () => {
  const { env, cleanup } = privateHome();
  const { app, url } = await startShell(HARNESS_EXE, env);
  try {
    const page = await browser.newPage();
    await page.goto(url);
    await page.waitForSelector('body[data-ready="true"]', { timeout: 20000 });
    assert.equal(await page.textContent('#version'), 'harness');
    // The page's own bridge module: call, then listen.
    const result = await page.evaluate(() => window.backend.call('EmitEvent', 'update_progress', ['copy', 40]));
    assert.equal(result, null);
    await page.waitForSelector('#events li', { timeout: 10000 });
    assert.equal(await page.textContent('#events li'), 'update_progress ["copy",40]');
    await page.evaluate(() => window.backend.call('EmitEvent', 'awg_blocked', []));
    await page.waitForFunction(() => document.querySelectorAll('#events li').length === 2);
    assert.equal(await page.textContent('#events li:nth-child(2)'), 'awg_blocked []');
    const err = await page.evaluate(() => window.backend.call('EmitEvent', 1, 2).catch((e) => e.message));
    assert.match(err, /invalid argument|want a name/);
    await page.close();
  } finally {
    await app.stop();
    cleanup();
  }
});

test('against the service simulator: one-time code sign-in through the bridge',
  { skip: !DEVSERVICE_EXE && 'the service simulator is not built' }, async () => {
    const { env, cleanup } = privateHome();
    const service = start(DEVSERVICE_EXE, ['--listen', '127.0.0.1:0', '--otp-code', '1234'], env);
    let app;
    try {
      const serviceURL = (await service.line(/^devservice-url: /)).slice('devservice-url: '.length);
      ({ app } = await startShell(OSTREL_EXE,
        { ...env, AWG_CONFIG_URL: `${serviceURL}/ostrel/desktop/config.json` }));
      const url = app.out.stdout.find((l) => l.startsWith('ui-url: ')).slice('ui-url: '.length);
      const page = await browser.newPage();
      await page.goto(url);
      // The product configuration came from the simulator.
      assert.deepEqual(await callFromPage(page, 'GetSupportEmail', []), { id: 99, result: 'support@ostrel.example' });

      // The start hook runs while the page loads: until it has made the API client the calls
      // say so instead of waiting.
      let sent;
      for (let i = 0; i < 50; i++) {
        sent = await callFromPage(page, 'GetOTPCode', ['e2e@example.org', 'login', '']);
        if (sent.error !== 'API client is not initialized') break;
        await new Promise((r) => setTimeout(r, 200));
      }
      assert.ok(!('error' in sent), JSON.stringify(sent));
      const wrong = await callFromPage(page, 'CheckOTPCode', ['e2e@example.org', '0000']);
      assert.equal(typeof wrong.error, 'string');
      const ok = await callFromPage(page, 'CheckOTPCode', ['e2e@example.org', '1234']);
      assert.ok(!('error' in ok), JSON.stringify(ok));
      assert.equal(typeof ok.result, 'object');
      await page.close();
    } finally {
      if (app) await app.stop();
      await service.stop();
      cleanup();
    }
  });

// ---- install faults with the real start-up ----

// Processes whose executable is the given file (by its resolved path).
function pidsOfExe(path) {
  const out = [];
  for (const p of readdirSync('/proc')) {
    if (!/^\d+$/.test(p)) continue;
    try { if (readlinkSync(`/proc/${p}/exe`).replace(/ \(deleted\)$/, '') === path) out.push(Number(p)); } catch { /* gone or not ours */ }
  }
  return out;
}

// Ends every copy of a program, also those a copy started after it (a hand-over chain).
async function endAll(path) {
  for (let i = 0; i < 20; i++) {
    const pids = pidsOfExe(path);
    if (pids.length === 0) return;
    for (const pid of pids) { try { process.kill(pid, 'SIGKILL'); } catch { /* ended */ } }
    await new Promise((r) => setTimeout(r, 250));
  }
}

function installLogLines(dir) {
  const logs = join(dir, 'logs');
  if (!existsSync(logs)) return [];
  return readdirSync(logs).flatMap((f) => readFileSync(join(logs, f), 'utf8').split('\n')).filter((l) => l.includes('[install]'));
}

// Writes another version into an executable's version slot, as a publisher stamps a build.
function stampVersion(path, version) {
  const bytes = readFileSync(path);
  const marker = Buffer.from('OSTREL-VERSION-SLOT:');
  const at = bytes.indexOf(marker);
  assert.ok(at >= 0 && bytes.indexOf(marker, at + 1) < 0, 'one version slot');
  const slot = Buffer.alloc(80);
  Buffer.concat([marker, Buffer.from(version)]).copy(slot);
  slot.copy(bytes, at);
  const tmp = `${path}.stamp`;
  writeFileSync(tmp, bytes, { mode: 0o755 });
  renameSync(tmp, path);
}

// The installed copy, its data folder reached through a symbolic link, opens its page and stays:
// it must not take itself for a download, install itself over itself and hand over, again and
// again.
test('an installed copy whose data folder is reached through a link does not install itself again', async () => {
  const cases = [
    { what: 'APPDATA through a link', link: (home, env) => {
      mkdirSync(join(home, 'real-appdata'));
      symlinkSync(join(home, 'real-appdata'), join(home, 'appdata-link'));
      return { ...env, APPDATA: join(home, 'appdata-link') };
    } },
    { what: 'HOME through a link, no APPDATA', link: (home, env) => {
      mkdirSync(join(home, 'real-home', '.local', 'share'), { recursive: true });
      symlinkSync(join(home, 'real-home'), join(home, 'home-link'));
      const e = { ...env, HOME: join(home, 'home-link') };
      delete e.APPDATA;
      delete e.XDG_DATA_HOME;
      return e;
    } },
  ];
  for (const c of cases) {
    const { home, env: base, cleanup } = privateHome();
    const env = c.link(home, base);
    const dataDir = env.APPDATA ?? join(env.HOME, '.local', 'share');
    // The installed copy is started through the linked path, as its launcher names it.
    const exe = installedCopy(OSTREL_EXE, { ...env, APPDATA: dataDir });
    const app = start(exe, ['--shell=browser'], env);
    try {
      const url = (await app.line(/^ui-url: /)).slice('ui-url: '.length);
      const page = await browser.newPage();
      await page.goto(url);
      await page.waitForFunction(() => document.body && document.body.innerText.trim().length > 0, null, { timeout: 20000 });
      // An install and hand-over takes well under this; the copy must still be the one running.
      await new Promise((r) => setTimeout(r, 4000));
      await page.close();
      assert.equal(app.proc.exitCode, null, `${c.what}: the installed copy ended (${app.out.stderr})`);
      assert.equal(app.out.stdout.filter((l) => l.startsWith('ui-url: ')).length, 1, `${c.what}: another copy started`);
      assert.deepEqual(installLogLines(join(dataDir, 'ostrel')), [], `${c.what}: the installed copy installed itself`);
    } finally {
      await app.stop();
      await endAll(realpathSync(exe));
      cleanup();
    }
  }
});

// An older download started over a newer install hands over to the installed copy and leaves it
// as it is, instead of installing the older version over it.
test('an older copy does not install itself over a newer installed one', async () => {
  const { home, env, cleanup } = privateHome();
  const installed = installedCopy(OSTREL_EXE, env);
  stampVersion(installed, '1.1.0.77');
  const newer = readFileSync(installed);
  const download = join(home, 'Downloads', 'ostrel');
  mkdirSync(join(home, 'Downloads'));
  copyFileSync(OSTREL_EXE, download);
  const app = start(download, ['--shell=browser'], env);
  try {
    const url = (await app.line(/^ui-url: /)).slice('ui-url: '.length);
    const page = await browser.newPage();
    await page.goto(url);
    const ended = await Promise.race([app.exited, new Promise((r) => setTimeout(() => r(null), 20000))]);
    await page.close();
    assert.ok(ended && ended.code === 0, `the older copy did not hand over: ${JSON.stringify(ended)} ${app.out.stderr}`);
    assert.ok(readFileSync(installed).equals(newer), 'the newer installed program was replaced');
    let running = [];
    for (let i = 0; i < 50 && running.length === 0; i++) {
      running = pidsOfExe(installed);
      if (running.length === 0) await new Promise((r) => setTimeout(r, 200));
    }
    assert.equal(running.length, 1, 'the installed newer copy was not started');
    const lines = installLogLines(join(home, 'Downloads')).concat(app.out.stderr.split('\n'));
    assert.ok(lines.some((l) => l.includes('[install] installed copy is newer (1.1.0.77 over 1.1.0.75), not installing')),
      `no refusal line: ${lines.join('\n')}`);
  } finally {
    await app.stop();
    await endAll(installed);
    cleanup();
  }
});
