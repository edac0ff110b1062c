// The web phone in headless Chromium: what an engineer sees and does on the page
// reaches the program, and what the program does reaches the page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { servePhone, launchChromium, stopPhone } from './web_phone.mjs';

const PHONE_SIM = process.env.PHONE_SIM;
const WAIT = 30000;

let sim, url, browser, page, root;

before(async () => {
  assert.ok(PHONE_SIM, 'PHONE_SIM names the phone-sim to test');
  root = mkdtempSync(join(tmpdir(), 'phonesim-web-'));
  ({ sim, url } = await servePhone(PHONE_SIM, join(root, 'phone')));
  browser = await launchChromium();
  page = await browser.newPage({ viewport: { width: 1400, height: 1100 } });
  await page.goto(url);
});

after(async () => {
  await browser?.close();
  await stopPhone(sim);
  rmSync(root, { recursive: true, force: true });
});

const screenText = (text) =>
  page.locator('#text td', { hasText: text }).first().waitFor({ timeout: WAIT });
const key = (name) => page.click(`#keys button[data-key="${name}"]`);

async function verdict(name) {
  const cell = page.locator(`#verdicts tr[data-name="${name}"] td`).nth(1);
  await cell.waitFor({ timeout: WAIT });
  return cell.textContent();
}

async function waitVerdict(name, want) {
  const deadline = Date.now() + WAIT;
  while (Date.now() < deadline) {
    if ((await verdict(name)) === want) return;
    await page.waitForTimeout(100);
  }
  assert.equal(await verdict(name), want);
}

test('the root menu is on the page with its English gloss', async () => {
  await screenText('手机整机测试');
  await page.locator('#text td.gloss', { hasText: 'Whole-phone test' }).first().waitFor({ timeout: WAIT });
  const box = await page.locator('#screen').boundingBox();
  assert.ok(box.width > 100 && box.height > 100, 'the screen is shown');
});

test('the key test is passed by clicking the keys and a virtual key', async () => {
  await key('voldown');
  await key('power');
  await screenText('手机测试项');
  await key('voldown');
  await key('power');
  await screenText('请分别点击如下按键：');
  for (const name of ['voldown', 'volup', 'power', 'menu', 'back']) await key(name);
  // Home is the board's virtual key, drawn below the display.
  await page.click('#virtual-keys button:has-text("Home")');
  await screenText('手机测试项');
  await waitVerdict('TEST_KEY', 'passed');
});

test('the verdict survives a reload and a restart of the program', async () => {
  await page.reload();
  await waitVerdict('TEST_KEY', 'passed');
  await page.click('#restart');
  await screenText('手机整机测试');
  await page.locator('#status', { hasText: 'running' }).waitFor({ timeout: WAIT });
  await waitVerdict('TEST_KEY', 'passed');
});

test('a headset plugged from the panel is seen by the program', async () => {
  await screenText('手机整机测试');
  await key('voldown');
  await key('power');
  await screenText('手机测试项');
  for (let i = 0; i < 8; ++i) await key('voldown');
  await key('power');
  await screenText('耳机带有麦克风');
  await page.click('#controls button[data-command="headset nomic"]');
  await screenText('耳机不带麦克风');
  await page.click('#controls button[data-command="headset mic"]');
  await screenText('耳机带有麦克风');
  await key('back');
  await screenText('手机测试项');
  await key('back');
  await screenText('手机整机测试');
});

test('malformed requests get a 400 and leave the phone unharmed', async () => {
  const post = (path, body) =>
    page.evaluate(async ([p, b]) => (await fetch(p, { method: 'POST', body: b })).status, [path, body]);
  assert.equal(await post('/api/command', 'x'.repeat(5000)), 400);
  assert.equal(await post('/api/command', 'key power\nkey back'), 400);
  assert.equal(await post('/api/command', 'key "unterminated'), 400);
  assert.equal(await post('/api/command', 'shot /tmp/anywhere.png'), 403);
  assert.equal(await post('/api/command', 'set ../../outside x'), 400);
  assert.equal(await post('/api/power', 'explode'), 400);
  // Still the same phone, answering keys.
  await page.locator('#status', { hasText: 'running' }).waitFor({ timeout: WAIT });
  await key('volup');
  await page.locator('#log', { hasText: 'key=115' }).waitFor({ timeout: WAIT });
});
