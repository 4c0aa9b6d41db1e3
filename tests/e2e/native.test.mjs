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

test('a second launch brings the hidden window back', async () => {
  const { env, cleanup } = privateHome();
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
    cleanup();
  }
});
