// The web phone: the screen as the phone shows it, its keys and touch panel, the
// hardware panel and the side panes. Every action is one phone-sim command, sent to
// the same command table as the prompt's.
'use strict';

const $ = (id) => document.getElementById(id);
let info = null;
let scale = 1;
const gloss = new Map();

async function command(line) {
  const res = await fetch('/api/command', { method: 'POST', body: line });
  const body = await res.json().catch(() => ({ ok: false, error: 'bad answer' }));
  $('command-out').textContent = body.ok ? body.out : 'error: ' + body.error;
  return body;
}

function hasCommand(name) {
  return info.commands.some((c) => c.name === name && c.remote);
}

// ---- the screen and the touch panel ----------------------------------------------

function layout() {
  const keys = info.virtual_keys;
  let below = 0;
  for (const k of keys) below = Math.max(below, k.y + k.h / 2 - info.yres);
  const room = window.innerHeight - 150;
  scale = Math.min(1, room / (info.yres + below));
  // Whole device pixels where the screen is smaller than the window: crisp either way.
  const img = $('screen');
  img.style.width = info.xres * scale + 'px';
  img.style.height = info.yres * scale + 'px';
  const area = $('virtual-keys');
  area.style.width = info.xres * scale + 'px';
  area.style.height = below * scale + 'px';
  area.innerHTML = '';
  const names = { 139: 'Menu', 172: 'Home', 158: 'Back' };
  for (const k of keys) {
    const b = document.createElement('button');
    b.textContent = names[k.code] || String(k.code);
    b.dataset.code = k.code;
    b.style.left = (k.x - k.w / 2) * scale + 'px';
    b.style.top = (k.y - k.h / 2 - info.yres) * scale + 'px';
    b.style.width = k.w * scale + 'px';
    b.style.height = k.h * scale + 'px';
    b.addEventListener('click', () => command(`touch ${k.x} ${k.y}`));
    area.appendChild(b);
  }
}

function pixel(ev) {
  const r = $('screen').getBoundingClientRect();
  const x = Math.round(((ev.clientX - r.left) / r.width) * info.xres);
  const y = Math.round(((ev.clientY - r.top) / r.height) * info.yres);
  return [Math.max(0, Math.min(info.xres, x)), Math.max(0, Math.min(info.yres, y))];
}

// A click is a tap; a drag is a trace through the points the mouse passed (where the
// phone has the trace command), else a swipe from its start to its end.
function touchPanel() {
  const img = $('screen');
  let stroke = null;
  img.addEventListener('mousedown', (ev) => {
    stroke = { points: [pixel(ev)], t: performance.now() };
    ev.preventDefault();
  });
  window.addEventListener('mousemove', (ev) => {
    if (!stroke || stroke.points.length >= 200) return;
    const p = pixel(ev);
    const last = stroke.points[stroke.points.length - 1];
    if (Math.abs(p[0] - last[0]) + Math.abs(p[1] - last[1]) >= 6) stroke.points.push(p);
  });
  window.addEventListener('mouseup', (ev) => {
    if (!stroke) return;
    const points = stroke.points;
    const [x1, y1] = points[0];
    const [x2, y2] = pixel(ev);
    const ms = Math.min(60000, Math.round(performance.now() - stroke.t));
    stroke = null;
    if (Math.abs(x2 - x1) + Math.abs(y2 - y1) < 4 && points.length < 3) {
      command(`touch ${x1} ${y1}`);
    } else if (hasCommand('trace')) {
      points.push([x2, y2]);
      command('trace ' + points.map((p) => p.join(' ')).join(' '));
    } else {
      command(`swipe ${x1} ${y1} ${x2} ${y2} ${ms}`);
    }
  });
}

const SHORTCUTS = {
  ArrowUp: 'volup', ArrowDown: 'voldown', Enter: 'power',
  m: 'menu', h: 'home', Escape: 'back', Backspace: 'back',
};

function keys() {
  for (const b of document.querySelectorAll('#keys button'))
    b.addEventListener('click', () => command('key ' + b.dataset.key));
  window.addEventListener('keydown', (ev) => {
    if (ev.target.tagName === 'INPUT') return;
    const key = SHORTCUTS[ev.key];
    if (!key) return;
    ev.preventDefault();
    command('key ' + key);
  });
}

// ---- the hardware panel ----------------------------------------------------------

// Each control is one command of the table; a phone without the device has none.
const CONTROLS = [
  { name: 'headset', label: 'Headset', choices: ['none', 'mic', 'nomic'] },
  { name: 'charger', label: 'Charger', choices: ['none', 'usb', 'ac'] },
  { name: 'battery', label: 'Battery (mV)', fields: ['3800'] },
  { name: 'sdcard', label: 'SD card', choices: ['insert', 'remove', 'readonly', 'full', 'corrupt'] },
  { name: 'modem-answer', label: 'Modem answer', fields: ['AT+EUICC?', '+EUICC: 0,0,1'] },
  { name: 'accel', label: 'Accelerometer', sliders: ['x', 'y', 'z'] },
  { name: 'fm-station', label: 'FM station', fields: ['1017', '-80'] },
  { name: 'bt-add', label: 'Bluetooth device', fields: ['velmora-speaker', '06:76:6C:6D:72:09'] },
  { name: 'bt-clear', label: 'Bluetooth air', choices: [] , button: 'clear' },
  { name: 'wifi-add', label: 'Wi-Fi network', fields: ['velmora-lab2', '-55'] },
  { name: 'wifi-clear', label: 'Wi-Fi air', choices: [], button: 'clear' },
];

function quote(word) {
  return /^[^\s"'\\]+$/.test(word) ? word : '"' + word.replace(/["\\]/g, '\\$&') + '"';
}

function controls() {
  const box = $('controls');
  for (const c of CONTROLS) {
    const row = document.createElement('div');
    row.className = 'control';
    const label = document.createElement('label');
    label.textContent = c.label;
    row.appendChild(label);
    const present = hasCommand(c.name);
    if (!present) row.classList.add('absent');
    if (c.button) {
      const b = document.createElement('button');
      b.textContent = c.button;
      b.disabled = !present;
      b.dataset.command = c.name;
      b.addEventListener('click', () => command(c.name));
      row.appendChild(b);
    } else if (c.choices) {
      for (const choice of c.choices) {
        const b = document.createElement('button');
        b.textContent = choice;
        b.disabled = !present;
        b.dataset.command = `${c.name} ${choice}`;
        b.addEventListener('click', () => command(b.dataset.command));
        row.appendChild(b);
      }
    } else if (c.sliders) {
      const inputs = c.sliders.map((axis) => {
        const s = document.createElement('input');
        s.type = 'range';
        // The sensor's units: a thousandth of g.
        s.min = -2000; s.max = 2000; s.step = 10; s.value = axis === 'z' ? 1000 : 0;
        s.title = axis;
        s.disabled = !present;
        row.appendChild(s);
        return s;
      });
      for (const s of inputs)
        s.addEventListener('change', () => command(`${c.name} ${inputs.map((i) => i.value).join(' ')}`));
    } else {
      const inputs = c.fields.map((value) => {
        const i = document.createElement('input');
        i.value = value;
        i.disabled = !present;
        row.appendChild(i);
        return i;
      });
      const b = document.createElement('button');
      b.textContent = 'set';
      b.disabled = !present;
      b.addEventListener('click', () => command([c.name, ...inputs.map((i) => quote(i.value))].join(' ')));
      row.appendChild(b);
    }
    box.appendChild(row);
  }
  $('command-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    command($('command').value);
  });
  const logs = $('call-logs');
  for (const c of info.commands.filter((c) => c.remote && c.name.endsWith('-log'))) {
    const b = document.createElement('button');
    b.textContent = c.name;
    b.addEventListener('click', async () => {
      const body = await command(c.name);
      $('call-log').textContent = body.ok ? body.out : body.error;
    });
    logs.appendChild(b);
  }
}

// ---- side panes ----------------------------------------------------------------------

function glossOf(text) {
  const plain = text.replace(/^[-<]\s*/, '').trim();
  if (gloss.has(plain)) return gloss.get(plain);
  // "触摸屏: 成功" and the like: each part on its own.
  const parts = plain.split(/([:：]\s*)/);
  const out = parts.map((p) => gloss.get(p.trim()) || p);
  return out.join('') !== plain ? out.join('') : '';
}

let textTimer = null;
function refreshText() {
  clearTimeout(textTimer);
  textTimer = setTimeout(async () => {
    const runs = await (await fetch('/api/text')).json();
    const table = $('text');
    table.innerHTML = '';
    for (const r of runs) {
      const tr = table.insertRow();
      tr.insertCell().textContent = r.on_grid ? `${r.row}:${r.col}` : `@${r.x},${r.y}`;
      const t = tr.insertCell();
      t.textContent = r.text;
      t.style.color = r.color;
      const g = tr.insertCell();
      g.className = 'gloss';
      g.textContent = glossOf(r.text);
    }
  }, 80);
}

async function refreshVerdicts() {
  const rows = await (await fetch('/api/verdicts')).json();
  const table = $('verdicts');
  table.innerHTML = '';
  const words = ['untested', 'failed', 'passed'];
  for (const r of rows) {
    const tr = table.insertRow();
    tr.dataset.name = r.name;
    tr.insertCell().textContent = r.name;
    const v = tr.insertCell();
    v.textContent = words[r.value] || String(r.value);
    v.className = words[r.value] || '';
  }
}

const logLines = [];
function showLog() {
  let re = null;
  try { re = new RegExp($('log-filter').value); } catch (e) { re = null; }
  const shown = re ? logLines.filter((l) => re.test(l)) : logLines;
  const pre = $('log');
  pre.textContent = shown.slice(-500).join('\n');
  pre.scrollTop = pre.scrollHeight;
}

function events() {
  const source = new EventSource('/api/events');
  source.addEventListener('frame', (ev) => {
    $('screen').src = 'data:image/png;base64,' + ev.data;
    refreshText();
  });
  let pending = false;
  source.addEventListener('log', (ev) => {
    const line = JSON.parse(ev.data);
    logLines.push(line);
    if (logLines.length > 5000) logLines.splice(0, 1000);
    if (/eng_sql_factorytest_set|eng_sqlite_create/.test(line)) setTimeout(refreshVerdicts, 200);
    if (!pending) {
      pending = true;
      requestAnimationFrame(() => { pending = false; showLog(); });
    }
  });
  source.addEventListener('state', (ev) => {
    const s = JSON.parse(ev.data);
    const state = s.powered_off ? 'off' : s.running ? 'on' : 'ended';
    $('phone').dataset.state = state;
    $('status').textContent = { off: 'powered off', on: 'running', ended: 'program ended' }[state];
    refreshVerdicts();
  });
}

async function main() {
  const text = await (await fetch('/gloss.tsv')).text();
  for (const line of text.split('\n')) {
    if (!line || line.startsWith('#')) continue;
    const [zh, en] = line.split('\t');
    if (en) gloss.set(zh, en);
  }
  info = await (await fetch('/api/info')).json();
  document.title = `phone-sim: ${info.profile}`;
  layout();
  window.addEventListener('resize', layout);
  touchPanel();
  keys();
  controls();
  $('log-filter').addEventListener('input', showLog);
  $('restart').addEventListener('click', () => fetch('/api/power', { method: 'POST', body: 'restart' }));
  $('power-on').addEventListener('click', () => fetch('/api/power', { method: 'POST', body: 'on' }));
  events();
  refreshVerdicts();
}

main();
