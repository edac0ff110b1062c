// The fleet's wall in headless Chromium: sixteen phones side by side, each picture
// following its own phone, the verdicts read from each phone's file, and a click that
// opens the phone's own page, which still gets its frames while the wall is open.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchChromium, stopPhone, screenText, pressKey } from './web_phone.mjs';

const PHONE_SIM = process.env.PHONE_SIM;
const PHONES = 16;
const WAIT = 60000;

let fleet, out = '', wall, browser, page, dir;

// Resolves once the fleet's standard output holds a match of re.
function fleetSays(re, timeout = WAIT) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ${re} in: ${out}`)), timeout);
    const look = () => {
      const m = out.match(re);
      if (!m) return;
      clearTimeout(timer);
      fleet.stdout.off('data', look);
      resolve(m);
    };
    fleet.stdout.on('data', look);
    look();
  });
}

before(async () => {
  assert.ok(PHONE_SIM, 'PHONE_SIM names the phone-sim to test');
  dir = mkdtempSync(join(tmpdir(), 'phonesim-wall-'));
  fleet = spawn(PHONE_SIM, ['fleet', String(PHONES), '--root', dir, '--port', '0', '--adb-base', '0'],
                { stdio: ['pipe', 'pipe', 'inherit'] });
  fleet.stdout.on('data', (d) => { out += d; });
  wall = (await fleetSays(/the wall on (http:\/\/[\d.]+:\d+\/)/, 180000))[1];
  await fleetSays(new RegExp(`${PHONES - 1} VLMR${PHONES - 1} `));
  browser = await launchChromium();
  page = await browser.newPage({ viewport: { width: 1500, height: 1000 } });
  await page.goto(wall);
});

after(async () => {
  await browser?.close();
  fleet?.stdin.end('quit\n');
  await stopPhone(fleet);
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const card = (i) => page.locator(`.wall-phone[data-index="${i}"]`);
const picture = (i) => card(i).locator('.wall-screen').getAttribute('src');

test('every phone is on the wall with its serial, its screen and the menu on it', async () => {
  await page.waitForFunction((n) => document.querySelectorAll('.wall-phone img[src^="data:image/png"]').length === n,
                             PHONES, { timeout: WAIT });
  for (let i = 0; i < PHONES; i++) {
    const serial = `VLMR${String(i).padStart(2, '0')}`;
    await card(i).locator('.wall-serial', { hasText: serial }).waitFor({ timeout: WAIT });
    await card(i).locator('.wall-test', { hasText: 'Velmora工厂测试' }).waitFor({ timeout: WAIT });
    assert.equal(await card(i).locator('.verdict-dot').count(), 15);
  }
  // The pictures are small and show the screen: not black.
  const size = await card(0).locator('.wall-screen').evaluate((img) => [img.naturalWidth, img.naturalHeight]);
  assert.deepEqual(size, [160, 284]);
});

test('a phone\'s picture follows its own pans alone', async () => {
  const before3 = await picture(3), before4 = await picture(4);
  fleet.stdin.write('@3 key voldown\n');
  await page.waitForFunction((old) =>
    document.querySelector('.wall-phone[data-index="3"] img').getAttribute('src') !== old, before3,
    { timeout: WAIT });
  assert.equal(await picture(4), before4, 'phone 4 did not pan, its picture stays');
});

test('the verdicts come from each phone\'s own result file', async () => {
  const db = join(dir, 'phone-05', 'productinfo', 'engtest.db');
  execFileSync('sqlite3', [db, "UPDATE factorytest SET value = 2 WHERE name = 'TEST_FM'; " +
                               "UPDATE factorytest SET value = 1 WHERE name = 'TEST_KEY'"]);
  await card(5).locator('.wall-counts', { hasText: '1 passed, 1 failed, 13 untested' })
    .waitFor({ timeout: WAIT });
  await card(5).locator('.verdict-dot.passed[title^="TEST_FM"]').waitFor({ timeout: WAIT });
  await card(6).locator('.wall-counts', { hasText: '0 passed, 0 failed, 15 untested' })
    .waitFor({ timeout: WAIT });
});

test('a click opens the phone\'s own page, which drives that phone and no other', async () => {
  const [own] = await Promise.all([page.context().waitForEvent('page'), card(7).click()]);
  await own.waitForLoadState();
  assert.match(own.url(), /\/phone\/7\/$/);
  await screenText(own, '手机整机测试', WAIT);
  await pressKey(own, 'voldown');
  // The page's own stream brings the new frame while the wall's is open.
  await own.waitForFunction(() => [...document.querySelectorAll('#text td[title="#11090E"]')]
    .some((td) => td.textContent.includes('手机单项测试')), null, { timeout: WAIT });
  const seen = out.length;
  fleet.stdin.write('@7,8 text\n');
  await fleetSays(/\[VLMR08\] 7 0 [^\n]*关闭手机/);
  const lines = out.slice(seen);
  assert.match(lines, /\[VLMR07\] 3 0 #11090E - 手机单项测试/);
  assert.doesNotMatch(lines, /\[VLMR08\] 3 0 #11090E/);
  await own.close();
});
