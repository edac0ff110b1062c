// Recordings on the web page in headless Chromium: a real device's trace uploaded and
// replayed, and a session recorded through the page that phone-sim --script replays
// on a fresh root to the same stored verdicts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { servePhone, launchChromium, stopPhone, screenText as sharedScreenText, pressKey }
  from './web_phone.mjs';

const PHONE_SIM = process.env.PHONE_SIM;
const WAIT = 30000;
const RECORDINGS = join(dirname(fileURLToPath(import.meta.url)), '..', 'scenario', 'recordings');
const NAMES = ['TEST_TP', 'TEST_KEY', 'TEST_FCAMERA', 'TEST_BCAMERA', 'TEST_VB_BL', 'TEST_GSENSOR',
  'TEST_PHONE_LOOPBACK', 'TEST_RECEIVER', 'TEST_HEADSET', 'TEST_FM', 'TEST_CHARGE', 'TEST_SDCARD',
  'TEST_SIMCARD', 'TEST_BT', 'TEST_WIFI'];

// The stored verdicts of a phone root, read with sqlite3 as the line station would.
function verdicts(root) {
  const out = execFileSync('sqlite3', ['-batch', join(root, 'productinfo', 'engtest.db'),
    'SELECT name, value FROM factorytest ORDER BY id']).toString();
  return Object.fromEntries(out.trim().split('\n').map((l) => l.split('|')));
}

let sim, url, browser, page, dir;

before(async () => {
  assert.ok(PHONE_SIM, 'PHONE_SIM names the phone-sim to test');
  dir = mkdtempSync(join(tmpdir(), 'phonesim-record-'));
  ({ sim, url } = await servePhone(PHONE_SIM, join(dir, 'session')));
  browser = await launchChromium();
  page = await browser.newPage({ viewport: { width: 1400, height: 1100 }, acceptDownloads: true });
  await page.goto(url);
});

after(async () => {
  await browser?.close();
  await stopPhone(sim);
  rmSync(dir, { recursive: true, force: true });
});

const screenText = (text) => sharedScreenText(page, text, WAIT);
const key = (name) => pressKey(page, name);
// The verdicts pane, read again once the program stores one: the test is over and
// its menu about to run.
async function waitVerdict(name, want) {
  const cell = page.locator(`#verdicts tr[data-name="${name}"] td`).nth(1);
  await page.waitForFunction(([n, w]) =>
    document.querySelector(`#verdicts tr[data-name="${n}"] td:nth-child(2)`)?.textContent === w,
  [name, want], { timeout: WAIT });
  return cell.textContent();
}
const highlighted = (text) =>
  page.waitForFunction(async (t) => (await (await fetch('/api/text')).json())
    .some((r) => r.on_grid && r.color === '#11090E' && r.text === t), text, { timeout: WAIT });

async function replayFile(path) {
  await page.setInputFiles('#replay-file', path);
  await page.click('#replay');
  await page.locator('#recording-out', { hasText: /^(replayed|error)/ }).waitFor({ timeout: WAIT });
  return page.locator('#recording-out').textContent();
}

test('what is no recording is refused on the page with its reason', async () => {
  await screenText('手机整机测试');
  const garbage = join(dir, 'garbage.txt');
  writeFileSync(garbage, 'hello phone\nnot an event\n');
  assert.match(await replayFile(garbage), /^error: replay-data: no input event in the recording \(2 lines/);
  const status = await page.evaluate(async () => (await fetch('/api/replay', { method: 'POST', body: '' })).status);
  assert.equal(status, 400);
});

test('a session recorded on the page replays with --script on a fresh root to the same verdicts', async () => {
  await screenText('手机整机测试');
  await page.click('#record');
  await page.locator('#record', { hasText: 'Stop recording' }).waitFor({ timeout: WAIT });
  // A page reloaded while the recording is on shows it on.
  await page.reload();
  await page.locator('#record', { hasText: 'Stop recording' }).waitFor({ timeout: WAIT });
  await screenText('手机整机测试');

  // The key test, the home key on the board's virtual key below the display.
  await key('voldown');
  await key('power');
  await highlighted('- 触摸屏');
  await key('voldown');
  await key('power');
  await screenText('请分别点击如下按键：');
  for (const name of ['voldown', 'volup', 'power', 'menu', 'back']) await key(name);
  await page.click('#virtual-keys button:has-text("Home")');
  await waitVerdict('TEST_KEY', 'passed');
  await highlighted('- 按键');

  // The headset test failed at its prompt, the headset unplugged and plugged from the
  // hardware panel on the way.
  for (let i = 1; i < 8; ++i) await key('voldown');
  await key('power');
  await screenText('耳机带有麦克风');
  await page.click('#controls button[data-command="headset nomic"]');
  await screenText('耳机不带麦克风');
  await screenText('失败');
  await key('home');
  await waitVerdict('TEST_HEADSET', 'failed');
  await highlighted('- 耳机');

  // The touch panel traced by an uploaded evemu recording of another panel.
  for (let i = 0; i < 8; ++i) await key('volup');
  await highlighted('- 触摸屏');
  await key('power');
  // The touch panel's frame of cells: a screen without text.
  await page.waitForFunction(async () => (await (await fetch('/api/text')).json()).length === 0, null,
                             { timeout: WAIT });
  // Its reader has the panel open once it logs the panel's size: a stroke before that
  // would reach no one.
  await page.locator('#log', { hasText: 'tp width=' }).waitFor({ timeout: WAIT });
  assert.match(await replayFile(join(RECORDINGS, 'edges-evemu-slots-1080x1920.txt')), /^replayed evemu-record/);
  await waitVerdict('TEST_TP', 'passed');
  await highlighted('- 触摸屏');

  const download = page.waitForEvent('download', { timeout: WAIT });
  await page.click('#record');
  const script = join(dir, 'session.phonesim');
  await (await download).saveAs(script);
  const text = readFileSync(script, 'utf8');
  assert.match(text, /^replay-data [A-Za-z0-9+/=]+ --speed 1$/m, 'the upload travels inside the script');
  assert.match(text, /^headset nomic$/m);
  // Each key waits for the screen it was given on, the program waiting for a key there.
  assert.match(text, /^wait-screen 手机测试项 "- 触摸屏" "" \d+$/m);

  const session = verdicts(join(dir, 'session'));
  assert.equal(session.TEST_TP, '2');
  assert.equal(session.TEST_KEY, '2');
  assert.equal(session.TEST_HEADSET, '1');

  const fresh = join(dir, 'fresh');
  execFileSync(PHONE_SIM, ['--quiet', '--root', fresh, '--script', script],
               { stdio: ['ignore', 'ignore', 'inherit'], timeout: 120000 });
  const replayed = verdicts(fresh);
  for (const name of NAMES) assert.equal(replayed[name], session[name], name);
});
