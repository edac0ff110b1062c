// Takes the README's pictures of the web phone, as the page is today:
// node screenshots.mjs PHONE_SIM OUTDIR (scripts/docs-pictures.sh runs it). Not part of
// the test run.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { servePhone, launchChromium, stopPhone } from './web_phone.mjs';

const [phoneSim, outDir] = process.argv.slice(2);
if (!phoneSim || !outDir) {
  console.error('usage: node screenshots.mjs PHONE_SIM OUTDIR');
  process.exit(2);
}
const root = mkdtempSync(join(tmpdir(), 'phonesim-shots-'));
const { sim, url } = await servePhone(phoneSim, join(root, 'phone'));
// phone-sim and its temporary root go whatever happens to the pictures.
let browser = null;
try {
  browser = await launchChromium(['--no-proxy-server']);
  const page = await browser.newPage({ viewport: { width: 1280, height: 1000 } });
  await page.goto(url);
  const seen = (t) => page.locator('#text td', { hasText: t }).first().waitFor({ timeout: 30000 });
  const key = (k) => page.click(`#keys button[data-key="${k}"]`);
  // The panel's state and the frame of the screen text shown, so a picture is whole.
  const settled = async (t) => {
    await seen(t);
    await page.locator('#controls .control[data-name="charger"] .state', { hasText: /\w/ })
      .waitFor({ timeout: 30000 });
    await page.waitForFunction(() => document.getElementById('screen').complete);
  };
  await settled('手机整机测试');
  await page.screenshot({ path: join(outDir, 'web-root-menu.png') });
  await key('voldown'); await key('power'); await seen('手机测试项');
  await key('voldown'); await key('power'); await seen('请分别点击如下按键：');
  for (const k of ['voldown', 'volup', 'power']) await key(k);
  await page.locator('#log', { hasText: 'key=116' }).waitFor({ timeout: 30000 });
  await settled('请分别点击如下按键：');
  await page.waitForFunction(() => [...document.querySelectorAll('#text td span')]
    .filter((s) => s.style.color === 'rgb(0, 255, 0)').length >= 3);
  await page.screenshot({ path: join(outDir, 'web-key-test.png') });
  for (const k of ['menu', 'back', 'home']) await key(k);
  await seen('手机测试项');
  await key('back'); await seen('手机整机测试');
  await key('voldown'); await key('power'); await seen('测试报告');
  await settled('成功');
  await page.screenshot({ path: join(outDir, 'web-report.png') });
} finally {
  await browser?.close();
  await stopPhone(sim);
  rmSync(root, { recursive: true, force: true });
}
