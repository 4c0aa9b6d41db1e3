// The native window under Xvfb: the real executable shows its page (not a blank window), and a
// second launch leaves one process and brings the first window back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { OSTREL_EXE, HARNESS_EXE, privateHome, start, screenshot, colourCount, installedCopy } from './lib.mjs';

const artifacts = join(dirname(fileURLToPath(import.meta.url)), 'artifacts');
mkdirSync(artifacts, { recursive: true });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// The window is 460 x 720, centred on the 1024 x 768 screen.
const WINDOW = '460x720+282+24';

// Until a client can open the display and read the screen. Twice in full runs, the first window
// after xvfb-run started was refused the display while later clients got it.
async function waitForDisplay(path, ms) {
  const deadline = Date.now() + ms;
  for (;;) {
    try {
      screenshot(path);
      return;
    } catch (err) {
      if (Date.now() > deadline) throw err;
    }
    await sleep(200);
  }
}

async function waitForColours(path, min, ms) {
  const deadline = Date.now() + ms;
  let n = 0;
  while (Date.now() < deadline) {
    screenshot(path);
    n = colourCount(path, WINDOW);
    if (n >= min) return n;
    await sleep(1000);
  }
  return n;
}

test('the window shows the page, and a second launch leaves one process', async () => {
  assert.ok(process.env.DISPLAY, 'runs under xvfb-run');
  const { env, cleanup } = privateHome();
  const exe = installedCopy(OSTREL_EXE, env);
  const shot = join(artifacts, 'native-window.png');
  await waitForDisplay(shot, 10000);
  let first = start(exe, [], env);
  // A copy refused the display all the same is started once more, and the output says so.
  const early = await Promise.race([first.exited, sleep(3000).then(() => null)]);
  if (early && first.out.stderr.includes('cannot open the display')) {
    console.log(`the first copy could not open the display, starting it again: ${first.out.stderr.trim()}`);
    first = start(exe, [], env);
  }
  try {
    // A rendered page has many colours (text, pictures); a blank window has one or two.
    const colours = await waitForColours(shot, 100, 30000);
    assert.ok(colours >= 100, `window looks blank (${colours} colours), see ${shot}; stderr: ${first.out.stderr}`);

    const second = start(exe, [], env);
    const r = await Promise.race([second.exited, sleep(20000).then(() => 'timeout')]);
    assert.notEqual(r, 'timeout', 'the second copy did not end');
    assert.equal(r.code, 0);
    assert.equal(first.proc.exitCode, null, 'the first copy still runs');
  } finally {
    await first.stop();
    cleanup();
  }
});

// Stand-ins for what Xvfb lacks: a tray host, and the eye of a window manager (see
// x_window_probe.cpp).
const PROBE = process.env.OSTREL_X_WINDOW_PROBE;
const HARNESS_TITLE = 'ostrel-e2e-harness';

// Xvfb now and then refuses a new client the display (see waitForDisplay): such a start is
// tried again.
async function probe(args, env) {
  for (let attempt = 1; ; attempt++) {
    const p = start(PROBE, args, env);
    try {
      await p.line(/^ready$/, 10000);
      return p;
    } catch (err) {
      await p.stop();
      if (attempt >= 5 || !p.out.stderr.includes('no X display')) throw err;
      console.log(`the probe could not open the display, starting it again`);
      await sleep(500);
    }
  }
}

test('a second launch brings the hidden window back', async () => {
  const { env, cleanup } = privateHome();
  // Hiding needs a tray icon to come back by: a tray host runs.
  const tray = await probe(['tray'], env);
  const first = start(HARNESS_EXE, [], { ...env, OSTREL_HARNESS_HIDE_AFTER_START: '1' });
  try {
    const shot = join(artifacts, 'harness-hidden.png');
    // The harness hides its window two seconds after the start hook: the screen goes black.
    await sleep(1500);
    let hidden = 0;
    for (let i = 0; i < 20 && hidden !== 1; i++) {
      await sleep(500);
      screenshot(shot);
      hidden = colourCount(shot, WINDOW);
    }
    assert.equal(hidden, 1, `window still visible, see ${shot}`);

    const second = start(HARNESS_EXE, [], env);
    const r = await Promise.race([second.exited, sleep(20000).then(() => 'timeout')]);
    assert.notEqual(r, 'timeout');
    assert.equal(r.code, 0);
    const back = join(artifacts, 'harness-focused.png');
    const colours = await waitForColours(back, 20, 15000);
    assert.ok(colours >= 20, `window did not come back (${colours} colours), see ${back}`);
    assert.equal(first.proc.exitCode, null);
  } finally {
    await first.stop();
    await tray.stop();
    cleanup();
  }
});

// The page's close button and the window manager's close, with and without a tray host: the
// window hides only when the tray icon can bring it back, and is minimised otherwise.
for (const { closer, host, want } of [
  { closer: 'page', host: false, want: 'minimised' },
  { closer: 'window manager', host: false, want: 'minimised' },
  { closer: 'window manager', host: true, want: 'hidden' },
]) {
  test(`the ${closer}'s close ${host ? 'with' : 'without'} a tray host leaves the window ${want}`, async () => {
    const { env, cleanup } = privateHome();
    const tray = host ? await probe(['tray'], env) : null;
    const watcher = await probe(['watch'], env);
    const harnessEnv = closer === 'page' ? { ...env, OSTREL_HARNESS_HIDE_AFTER_START: '1' } : env;
    const app = start(HARNESS_EXE, [], harnessEnv);
    const shot = join(artifacts, `close-${closer.replace(' ', '-')}-${host ? 'tray' : 'no-tray'}.png`);
    try {
      const shown = await waitForColours(shot, 20, 15000);
      assert.ok(shown >= 20, `window did not show (${shown} colours), see ${shot}`);
      if (closer === 'window manager') {
        const c = start(PROBE, ['close', HARNESS_TITLE], env);
        const r = await c.exited;
        assert.equal(r.code, 0, c.out.stderr);
      }
      if (want === 'hidden') {
        await watcher.line(new RegExp(`^unmap ${HARNESS_TITLE}$`), 10000);
        let colours = 0;
        for (let i = 0; i < 20 && colours !== 1; i++) {
          await sleep(500);
          screenshot(shot);
          colours = colourCount(shot, WINDOW);
        }
        assert.equal(colours, 1, `window still visible, see ${shot}`);
        assert.ok(!watcher.out.stdout.some((l) => l.startsWith('iconify')), watcher.out.stdout.join('\n'));
      } else {
        await watcher.line(new RegExp(`^iconify ${HARNESS_TITLE}$`), 10000);
        // Without a window manager nothing carries the request out: the window stays drawn,
        // which shows that it was not hidden.
        await sleep(1000);
        screenshot(shot);
        const colours = colourCount(shot, WINDOW);
        assert.ok(colours >= 20, `window hidden (${colours} colours), see ${shot}`);
      }
      assert.equal(app.proc.exitCode, null, 'the program still runs');
    } finally {
      await app.stop();
      await watcher.stop();
      if (tray) await tray.stop();
      cleanup();
    }
  });
}
