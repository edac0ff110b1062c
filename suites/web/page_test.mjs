// The web phone in headless Chromium: what an engineer sees and does on the page
// reaches the program, and what the program does reaches the page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import http from 'node:http';
import net from 'node:net';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { servePhone, launchChromium, stopPhone, screenText as sharedScreenText, pressKey }
  from './web_phone.mjs';

const PHONE_SIM = process.env.PHONE_SIM;
const WAIT = 30000;

let sim, url, browser, page, root;

before(async () => {
  assert.ok(PHONE_SIM, 'PHONE_SIM names the phone-sim to test');
  root = mkdtempSync(join(tmpdir(), 'phonesim-web-'));
  ({ sim, url } = await servePhone(PHONE_SIM, join(root, 'phone')));
  // rebind.test stands for a site whose name an attacker re-pointed at this machine.
  browser = await launchChromium(['--no-proxy-server',
                                  '--host-resolver-rules=MAP rebind.test 127.0.0.1']);
  page = await browser.newPage({ viewport: { width: 1400, height: 1100 } });
  await page.goto(url);
});

after(async () => {
  await browser?.close();
  await stopPhone(sim);
  rmSync(root, { recursive: true, force: true });
});

const screenText = (text) => sharedScreenText(page, text, WAIT);
const key = (name) => pressKey(page, name);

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

test('the key test\'s run is recorded beside the verdicts with what it measured', async () => {
  const run = page.locator('#records tr[data-test="TEST_KEY"]').first();
  await run.waitFor({ timeout: WAIT });
  assert.equal(await run.locator('td').nth(2).textContent(), 'passed');
  assert.match(await run.locator('td.measurements').textContent(), /keys seen 6 \[6, \]/);
});

test('the verdict survives a reload and a restart of the program', async () => {
  await page.reload();
  await waitVerdict('TEST_KEY', 'passed');
  await page.click('#restart');
  await screenText('手机整机测试');
  await page.locator('#status', { hasText: 'running' }).waitFor({ timeout: WAIT });
  await waitVerdict('TEST_KEY', 'passed');
});

test('a program restarted by a client runs on after the client hangs up', async () => {
  // The log pane's lines of the latest run: from its last start record on (a record
  // carries its time, so a new run's start differs from the last one's).
  const lastStart = () =>
    page.evaluate(() => logLines.findLast((l) => /factory test start/.test(l)) || '');
  await screenText('手机整机测试');  // the page's stream is live
  const before = await lastStart();
  const latestRun = (re) =>
    page.waitForFunction(([r, old]) => {
      const i = logLines.findLastIndex((l) => /factory test start/.test(l));
      return i >= 0 && logLines[i] !== old && logLines.slice(i).some((l) => new RegExp(r).test(l));
    }, [re, before], { timeout: WAIT });
  const agent = new http.Agent({ keepAlive: true });
  const answer = await new Promise((resolve, reject) => {
    const req = http.request(url + 'api/power', { method: 'POST', agent }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve(body));
    });
    req.on('error', reject);
    req.end('restart');
  });
  assert.match(answer, /"ok":true/);
  await latestRun('factory test start');
  // The connection that asked ends now, with the server's thread that served it; the
  // new run must reach its GPS fix, a second or so after its start, all the same.
  agent.destroy();
  await latestRun('loc: latitude');
  await page.locator('#status', { hasText: 'running' }).waitFor({ timeout: WAIT });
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

const run = (line) =>
  page.evaluate(async (l) => (await fetch('/api/command', { method: 'POST', body: l })).json(), line);

test('a body past every limit gets 413 with the limit, not "no such page"', async () => {
  const answer = await page.evaluate(async () => {
    const r = await fetch('/api/replay?node=event1', {
      method: 'POST', headers: { 'Content-Type': 'application/octet-stream' },
      body: new Uint8Array(600 * 1024) });
    return { status: r.status, body: await r.json() };
  });
  assert.equal(answer.status, 413);
  assert.match(answer.body.error, /too large: a recording is at most 512 KiB/);
});

test('the panel\'s sliders and fields send their commands; the sliders are named and show their reading', async () => {
  // A field's button: the battery's voltage as typed.
  const battery = page.locator('#controls .control[data-name="battery"]');
  await battery.locator('input').fill('3700');
  await battery.locator('button', { hasText: 'set' }).click();
  await battery.locator('.state', { hasText: '3700' }).waitFor({ timeout: WAIT });

  const row = page.locator('#controls .control[data-name="accel"]');
  for (const axis of ['X', 'Y', 'Z']) {
    // Each slider is reached by its axis's name, as a screen reader or a person finds it.
    const slider = row.getByLabel(axis, { exact: false }).and(page.locator('input[type=range]'));
    await slider.waitFor({ timeout: WAIT });
  }
  const x = row.locator('input[data-axis="x"]');
  const readout = row.locator('label.axis:has(input[data-axis="x"]) output');
  assert.equal(await readout.textContent(), '0.00 g');
  await x.fill('-500');
  assert.equal(await readout.textContent(), '-0.50 g');
  await x.dispatchEvent('change');
  await page.locator('#command-out', { hasText: '$ accel -500 0 1000' }).waitFor({ timeout: WAIT });
});

test('a gloss is all English or none', async () => {
  const cases = [
    ['耳机按键状态:释放', 'Headset key: released'],
    ['- 手机整机测试', 'Whole-phone test'],
    ['耳机按键状态:未知的字', ''],
  ];
  for (const [zh, en] of cases)
    assert.equal(await page.evaluate((t) => glossOf(t), zh), en, zh);
});

test('the hardware panel shows the devices as they are and every choice of their commands', async () => {
  const row = (name) => page.locator(`#controls .control[data-name="${name}"]`);
  for (const choice of ['none', 'usb', 'ac', 'both'])
    await row('charger').locator(`button[data-command="charger ${choice}"]`).waitFor();
  await row('sdcard').locator('button[data-command="sdcard unmountable"]').waitFor();
  await page.click('#controls button[data-command="charger both"]');
  await row('charger').locator('.state', { hasText: 'both' }).waitFor({ timeout: WAIT });
  await page.locator('#command-out', { hasText: '$ charger both' }).waitFor({ timeout: WAIT });
  // A state the program or the prompt changed shows too, not only the panel's own.
  await run('wifi-add "velmora lab 3" -60');
  await row('wifi-add').locator('pre.state', { hasText: '"velmora lab 3" -60' }).waitFor({ timeout: WAIT });
  await page.fill('#command', 'battery 99999999');
  await page.click('#command-form button');
  await page.locator('#command-out.error', { hasText: 'millivolts' }).waitFor({ timeout: WAIT });
  await page.click('#controls button[data-command="charger usb"]');
  await row('charger').locator('.state', { hasText: 'usb' }).waitFor({ timeout: WAIT });
});

test('the panes render the Chinese texts in a CJK face and the screen has no broken image', async () => {
  await screenText('手机整机测试');
  // A character no face has is drawn as the missing-glyph box; the pane's Chinese
  // must be drawn otherwise.
  const drawn = await page.evaluate((texts) => {
    const font = getComputedStyle(document.querySelector('#text td')).font;
    const ink = (t) => {
      const c = document.createElement('canvas');
      c.width = 40; c.height = 30;
      const g = c.getContext('2d');
      g.font = font;
      g.fillText(t, 2, 22);
      return Array.from(g.getImageData(0, 0, 40, 30).data).join();
    };
    const box = ink('\u{10FFFD}');
    return texts.map((t) => ink(t) !== box);
  }, ['手', '测', '败']);
  assert.deepEqual(drawn, [true, true, true]);
  // Before its first frame the screen is the phone's black glass, not a broken image,
  // and the tab has its icon.
  const fresh = await browser.newPage();
  try {
    await fresh.goto(url, { waitUntil: 'domcontentloaded' });
    const first = await fresh.evaluate(async () => {
      const img = document.getElementById('screen');
      const icon = document.querySelector('link[rel="icon"]');
      return {
        broken: getComputedStyle(img).visibility !== 'hidden' && !(img.complete && img.naturalWidth > 0),
        icon: icon ? (await fetch(icon.href)).status : 0,
      };
    });
    assert.deepEqual(first, { broken: false, icon: 200 });
  } finally {
    await fresh.close();
  }
});

test('the screen is smooth when scaled down to fit and crisp at its own pixels', async () => {
  const rendering = () =>
    page.evaluate(() => {
      const img = document.getElementById('screen');
      return [getComputedStyle(img).imageRendering, img.getBoundingClientRect().height];
    });
  try {
    await page.setViewportSize({ width: 1400, height: 600 });
    await page.waitForFunction(() => document.getElementById('screen').getBoundingClientRect().height < 854);
    assert.equal((await rendering())[0], 'auto');
  } finally {
    await page.setViewportSize({ width: 1400, height: 1100 });
  }
  await page.waitForFunction(() => document.getElementById('screen').getBoundingClientRect().height === 854);
  assert.equal((await rendering())[0], 'pixelated');
});

test('a page of another site can neither drive the phone nor read it under a borrowed name', async () => {
  const target = url.replace(/\/$/, '');
  const evil = createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end(`<iframe name="sink"></iframe>
      <form id="f" method="POST" action="${target}/api/command" enctype="text/plain" target="sink">
        <input name="key power" value=""></form>
      <script>
        fetch('${target}/api/command', { method: 'POST', mode: 'no-cors', body: 'wifi-add velmora-evil' });
        document.getElementById('f').submit();
      </script>`);
  });
  await new Promise((r) => evil.listen(0, '127.0.0.1', r));
  const other = await browser.newPage();
  try {
    const refused = [];
    other.on('response', (r) => {
      if (r.url().startsWith(target + '/api/')) refused.push(r.status());
    });
    await other.goto(`http://127.0.0.1:${evil.address().port}/`);
    const deadline = Date.now() + WAIT;
    while (refused.length < 2 && Date.now() < deadline) await other.waitForTimeout(50);
    assert.deepEqual(refused, [403, 403]);
    const air = await run('wifi-list');
    assert.ok(air.ok && !air.out.includes('velmora-evil'), air.out);

    const rebound = await other.goto(url.replace('127.0.0.1', 'rebind.test'));
    assert.equal(rebound.status(), 403);
    assert.match(await rebound.text(), /not this phone's address/);
    const local = await other.goto(url.replace('127.0.0.1', 'localhost'));
    assert.equal(local.status(), 200);
  } finally {
    await other.close();
    evil.close();
  }
});

test('a port is one phone\'s: a second phone-sim on it is refused', async () => {
  const port = new URL(url).port;
  const second = spawn(PHONE_SIM, ['serve', '--port', port, '--quiet'], { stdio: ['pipe', 'ignore', 'pipe'] });
  let err = '';
  second.stderr.on('data', (d) => { err += d; });
  const code = await new Promise((r) => second.on('exit', r));
  // The machine's fault, not the caller's: another job may find the port free.
  assert.equal(code, 69);
  assert.match(err, /cannot listen on 127\.0\.0\.1:\d+ \(is the port taken\?\)/);
});

test('the page and a command answer under a crowd of streams and of idle and slow clients', async () => {
  const { hostname, port } = new URL(url);
  const sockets = [];
  const opened = [];
  const open = (first) => {
    const s = net.connect(Number(port), hostname);
    s.on('error', () => {});
    sockets.push(s);
    opened.push(new Promise((r) => s.on('connect', () => { if (first) s.write(first); r(); })));
    return s;
  };
  const stream = `GET /api/events HTTP/1.1\r\nHost: ${hostname}:${port}\r\n\r\n`;
  for (let i = 0; i < 12; ++i) open(stream).on('data', () => {});  // tabs that read
  for (let i = 0; i < 20; ++i) open(stream).pause();                 // clients that never read
  const slow = [];
  for (let i = 0; i < 30; ++i) slow.push(open('GET / HTTP/1.1\r\nHo'));
  for (let i = 0; i < 200; ++i) open(null);                          // idle connections
  const trickle = setInterval(() => { for (const s of slow) s.write('s'); }, 500);
  try {
    await Promise.all(opened);
    await page.reload();
    await screenText('手机整机测试');
    await key('volup');
    await page.locator('#log', { hasText: 'key=115' }).waitFor({ timeout: WAIT });
    const answer = await run('charger');
    assert.ok(answer.ok, answer.error);
  } finally {
    clearInterval(trickle);
    for (const s of sockets) s.destroy();
  }
});
