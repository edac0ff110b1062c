// What the web suites share: phone-sim serve on a free port of its own, and Debian's
// Chromium headless in front of it.
import { spawn, execFileSync } from 'node:child_process';
import { chromium } from 'playwright-core';

export function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome'])
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`]).toString().trim();
    } catch (e) { /* next */ }
  throw new Error('no Chromium on PATH (set CHROMIUM)');
}

// Starts `phone-sim serve` on the phone root `root`; resolves to { sim, url } once it
// says where it listens.
export async function servePhone(phoneSim, root) {
  const sim = spawn(phoneSim, ['serve', '--port', '0', '--quiet', '--root', root],
                    { stdio: ['pipe', 'pipe', 'inherit'] });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    sim.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/http:\/\/[\d.]+:\d+\//);
      if (m) resolve(m[0]);
    });
    sim.on('exit', (code) => reject(new Error(`phone-sim ended with ${code}`)));
  });
  return { sim, url };
}

export function launchChromium(extra = []) {
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
                '--disable-background-networking', '--disable-component-update', '--disable-sync',
                ...extra];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath: findChromium(), args });
}

// Ends phone-sim and waits until it has gone with its phone.
export async function stopPhone(sim) {
  sim?.kill('SIGTERM');
  await new Promise((r) => (sim && sim.exitCode === null ? sim.on('exit', r) : r()));
}

// What the suites do on the page: wait for a run of screen text in the screen-text pane,
// and press one of the phone's keys.
export const screenText = (page, text, timeout = 30000) =>
  page.locator('#text td', { hasText: text }).first().waitFor({ timeout });
export const pressKey = (page, name) => page.click(`#keys button[data-key="${name}"]`);
