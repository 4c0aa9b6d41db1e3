// The real executable with the browser shell, driven in headless Chromium: the page loads
// through the per-run secret, bound methods answer through the bridge (errors as their text),
// other origins are refused, and events reach the page's listeners.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { OSTREL_EXE, HARNESS_EXE, DEVSERVICE_EXE, start, privateHome, startBrowserShell, launchChromium, rawStatus } from './lib.mjs';

let browser;
before(async () => { browser = await launchChromium(); });
after(async () => { await browser?.close(); });

// Calls a bound method from inside the page over a WebSocket of its own, as backend.ts does.
async function callFromPage(page, method, args) {
  return page.evaluate(async ({ method, args }) => {
    const secret = new URLSearchParams(location.search).get('secret');
    const ws = new WebSocket(`ws://${location.host}/bridge?secret=${secret}`);
    await new Promise((res, rej) => { ws.onopen = res; ws.onerror = () => rej(new Error('ws failed')); });
    const answer = await new Promise((res) => {
      ws.onmessage = (e) => { const m = JSON.parse(e.data); if (m.id === 99) res(m); };
      ws.send(JSON.stringify({ id: 99, method, args }));
    });
    ws.close();
    return answer;
  }, { method, args });
}

test('the real program serves its page and answers bound methods', async () => {
  const { env, cleanup } = privateHome();
  const { app, url } = await startBrowserShell(OSTREL_EXE, env);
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

test('requests without the secret or from another origin are refused', async () => {
  const { env, cleanup } = privateHome();
  const { app, url } = await startBrowserShell(OSTREL_EXE, env);
  try {
    const u = new URL(url);
    const secret = u.searchParams.get('secret');
    const base = `${u.origin}`;
    assert.equal(await rawStatus(`${base}/`), 403);
    assert.equal(await rawStatus(`${base}/?secret=wrong`), 403);
    assert.equal(await rawStatus(`${base}/?secret=${secret}`), 200);
    assert.equal(await rawStatus(`${base}/?secret=${secret}`, { Origin: 'http://evil.example' }), 403);
    const ws = { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
      'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' };
    assert.equal(await rawStatus(`${base}/bridge?secret=${secret}`, { ...ws, Origin: base }), 101);
    assert.equal(await rawStatus(`${base}/bridge?secret=${secret}`, { ...ws, Origin: 'http://evil.example' }), 403);
    assert.equal(await rawStatus(`${base}/bridge`, { ...ws, Origin: base }), 403);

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

test('events reach the page listeners through the bridge', async () => {
  const { env, cleanup } = privateHome();
  const { app, url } = await startBrowserShell(HARNESS_EXE, env);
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
      ({ app } = await startBrowserShell(OSTREL_EXE,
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
