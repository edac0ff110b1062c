// The web phone: the screen as the phone shows it, its keys and touch panel, the
// hardware panel and the side panes. Every action is one phone-sim command, sent to
// the same command table as the prompt's.
'use strict';

const $ = (id) => document.getElementById(id);
let info = null;
let scale = 1;
const gloss = new Map();

// Commands go one after another, in the order the engineer gave them: keys pressed
// quickly reach the phone in that order, each after the one before has been taken.
let previous = Promise.resolve();
function run(line) {
  const next = previous.then(() => send(line));
  previous = next.catch(() => {});
  return next;
}

async function send(line) {
  try {
    const res = await fetch('api/command', { method: 'POST', body: line });
    return await res.json().catch(() => ({ ok: false, error: `answer ${res.status} is no JSON` }));
  } catch (e) {
    return { ok: false, error: 'phone-sim does not answer' };
  }
}

// A command the engineer gave: its outcome in the output box, and the panel's state
// brought up to date.
async function command(line) {
  const body = await run(line);
  const out = $('command-out');
  out.textContent = `$ ${line}\n` + (body.ok ? body.out || '(done)' : 'error: ' + body.error);
  out.classList.toggle('error', !body.ok);
  refreshHardware();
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
  const across = Math.max(240, window.innerWidth - 560);
  scale = Math.min(1, room / (info.yres + below), across / info.xres);
  // Scaled down, pixel art turns illegible: smooth below 1:1, crisp at it.
  const img = $('screen');
  img.classList.toggle('crisp', scale >= 1);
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
// Choices come from the command's synopsis ("[insert [MB]|remove|...]"), so every one
// the command offers is offered here. `state` is the command that prints the device
// as it is now.
const CONTROLS = [
  { name: 'headset', label: 'Headset', state: 'headset' },
  { name: 'charger', label: 'Charger', state: 'charger' },
  { name: 'battery', label: 'Battery (mV)', fields: ['3800'], state: 'battery' },
  { name: 'sdcard', label: 'SD card', state: 'sdcard' },
  { name: 'modem-answer', label: 'Modem answer', fields: ['AT+EUICC?', '+EUICC: 0,0,1'] },
  { name: 'accel', label: 'Accelerometer', sliders: ['x', 'y', 'z'] },
  { name: 'fm-station', label: 'FM station', fields: ['1017', '-80'], choices: ['off'] },
  { name: 'bt-add', label: 'Bluetooth devices', fields: ['velmora-speaker', '06:76:6C:6D:72:09'],
    also: 'bt-clear', list: 'bt-list' },
  { name: 'wifi-add', label: 'Wi-Fi networks', fields: ['velmora-lab2', '-55'],
    also: 'wifi-clear', list: 'wifi-list' },
];

// The first words of the alternatives of a synopsis like "[none|usb|ac|both]" or
// "[insert [MB]|remove|readonly]": the choices that need no further argument.
function choicesOf(synopsis) {
  const body = synopsis.trim().replace(/^\[(.*)\]$/, '$1');
  const out = [];
  let depth = 0, word = '';
  for (const ch of body + '|') {
    if (ch === '[') depth++;
    else if (ch === ']') depth--;
    if (ch === '|' && depth === 0) {
      const w = word.trim().split(/\s+/)[0];
      if (/^[a-z]+$/.test(w)) out.push(w);
      word = '';
    } else {
      word += ch;
    }
  }
  return out;
}

function commandOf(name) {
  return info.commands.find((c) => c.name === name && c.remote);
}

function quote(word) {
  return /^[^\s"'\\]+$/.test(word) ? word : '"' + word.replace(/["\\]/g, '\\$&') + '"';
}

function button(text, line, present) {
  const b = document.createElement('button');
  b.textContent = text;
  b.disabled = !present;
  b.dataset.command = line;
  b.addEventListener('click', () => command(line));
  return b;
}

const stateViews = [];

function controls() {
  const box = $('controls');
  for (const c of CONTROLS) {
    const row = document.createElement('div');
    row.className = 'control';
    row.dataset.name = c.name;
    const label = document.createElement('label');
    label.textContent = c.label;
    row.appendChild(label);
    const known = commandOf(c.name);
    const present = !!known;
    if (!present) row.classList.add('absent');
    if (c.sliders) {
      const inputs = c.sliders.map((axis) => {
        // Each axis named and its reading shown in g beside it; the sensor's units are
        // a thousandth of g.
        const axisLabel = document.createElement('label');
        axisLabel.className = 'axis';
        const name = document.createElement('span');
        name.textContent = axis.toUpperCase();
        const s = document.createElement('input');
        s.type = 'range';
        s.min = -2000; s.max = 2000; s.step = 10; s.value = axis === 'z' ? 1000 : 0;
        s.title = `${axis} (thousandths of g)`;
        s.dataset.axis = axis;
        s.disabled = !present;
        const readout = document.createElement('output');
        readout.className = 'readout';
        const show = () => { readout.value = `${(s.value / 1000).toFixed(2)} g`; };
        s.addEventListener('input', show);
        show();
        axisLabel.append(name, s, readout);
        row.appendChild(axisLabel);
        return s;
      });
      for (const s of inputs)
        s.addEventListener('change', () => command(`${c.name} ${inputs.map((i) => i.value).join(' ')}`));
    } else if (c.fields) {
      const inputs = c.fields.map((value) => {
        const i = document.createElement('input');
        i.value = value;
        i.addEventListener('input', () => { i.dataset.edited = '1'; });
        i.disabled = !present;
        row.appendChild(i);
        return i;
      });
      const b = document.createElement('button');
      b.textContent = c.also ? 'add' : 'set';
      b.disabled = !present;
      b.addEventListener('click', () => command([c.name, ...inputs.map((i) => quote(i.value))].join(' ')));
      row.appendChild(b);
    }
    const choices = c.choices || (c.fields || c.sliders || !known ? [] : choicesOf(known.args));
    for (const choice of choices) row.appendChild(button(choice, `${c.name} ${choice}`, present));
    if (c.also) row.appendChild(button('clear', c.also, !!commandOf(c.also)));
    if (c.state && present) {
      const view = document.createElement('span');
      view.className = 'state';
      row.appendChild(view);
      stateViews.push({ line: c.state, view, row });
    }
    if (c.list && commandOf(c.list)) {
      const view = document.createElement('pre');
      view.className = 'state';
      row.appendChild(view);
      stateViews.push({ line: c.list, view, row, list: true });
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

// The devices as they are now, each from its own command; again after every command
// and now and then, as the program changes them too (it mounts the card).
let hardwareBusy = false;
async function refreshHardware() {
  if (hardwareBusy || document.hidden) return;
  hardwareBusy = true;
  try {
    for (const s of stateViews) {
      const body = await run(s.line);
      const text = body.ok ? body.out.trimEnd() : 'error: ' + body.error;
      s.view.textContent = s.list ? text || '(nothing in range)' : text;
      // A field shows the value as it is until the engineer types another.
      const field = s.row.querySelector('input:not([type="range"])');
      if (field && !s.list && body.ok && !field.dataset.edited) field.value = text;
      if (!s.list && body.ok)
        for (const b of s.row.querySelectorAll('button'))
          b.classList.toggle('current', b.dataset.command === `${s.line} ${text.split(/\s/)[0]}`);
    }
  } finally {
    hardwareBusy = false;
  }
}

// ---- side panes ----------------------------------------------------------------------

function glossOf(text) {
  const plain = text.replace(/^[-<]\s*/, '').trim();
  if (gloss.has(plain)) return gloss.get(plain);
  // "触摸屏: 成功" and the like: each part on its own, a label with the colon it is
  // glossed with ("耳机按键状态:").
  const parts = plain.split(/([:：]\s*)/);
  const out = [];
  for (let i = 0; i < parts.length; i++) {
    const p = parts[i].trim();
    const withColon = i + 1 < parts.length ? p + parts[i + 1].trim() : null;
    if (gloss.has(p)) out.push(gloss.get(p));
    else if (withColon && gloss.has(withColon)) { out.push(gloss.get(withColon) + ' '); i++; }
    else out.push(parts[i]);
  }
  if (out.join('') === plain) return '';
  const english = out.join('').replace(/：\s*/g, ': ');
  // Half a gloss, Chinese left in it, reads worse than none.
  return /[\u3400-\u9fff]/.test(english) ? '' : english;
}

// The pane is dark (#26282a): a colour that reads poorly on it is lightened towards
// white, its hue kept; one darker than the pane (the highlighted row's text) keeps its
// colour on a light band, as the phone draws it.
const PANE = [0x26, 0x28, 0x2a];
function luminance([r, g, b]) {
  const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
  return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
}
function contrast(a, b) {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}
function legible(hex) {
  const rgb = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
  if (contrast(rgb, PANE) >= 4.5) return { color: hex };
  if (luminance(rgb) <= luminance(PANE)) return { color: hex, band: true };
  for (let t = 0.1; t <= 1; t += 0.1) {
    const mixed = rgb.map((v) => Math.round(v + (255 - v) * t));
    if (contrast(mixed, PANE) >= 4.5) return { color: `rgb(${mixed.join(',')})` };
  }
  return { color: '#fff' };
}

let textTimer = null;
function refreshText() {
  clearTimeout(textTimer);
  textTimer = setTimeout(async () => {
    const runs = await (await fetch('api/text')).json();
    const table = $('text');
    table.innerHTML = '';
    for (const r of runs) {
      const tr = table.insertRow();
      tr.insertCell().textContent = r.on_grid ? `${r.row}:${r.col}` : `@${r.x},${r.y}`;
      const t = tr.insertCell();
      const swatch = document.createElement('span');
      swatch.className = 'swatch';
      swatch.style.background = r.color;
      const words = document.createElement('span');
      words.textContent = r.text;
      const shown = legible(r.color);
      words.style.color = shown.color;
      if (shown.band) words.className = 'on-band';
      t.title = r.color;
      t.append(swatch, words);
      const g = tr.insertCell();
      g.className = 'gloss';
      g.textContent = glossOf(r.text);
    }
  }, 80);
}

async function refreshVerdicts() {
  const rows = await (await fetch('api/verdicts')).json();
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

// The runs the program recorded, newest first, each with what it measured; a value
// outside its limits is shown as a failure.
async function refreshRecords() {
  const runs = await (await fetch('api/records')).json();
  const table = $('records');
  table.innerHTML = '';
  const words = ['no verdict', 'failed', 'passed'];
  for (const r of runs) {
    const tr = table.insertRow();
    tr.dataset.test = r.test;
    tr.dataset.seq = r.seq;
    tr.insertCell().textContent = `#${r.seq}`;
    tr.insertCell().textContent = `${r.test} (${r.source})`;
    const v = tr.insertCell();
    v.textContent = words[r.verdict] || String(r.verdict);
    v.className = ['untested', 'failed', 'passed'][r.verdict] || '';
    const m = tr.insertCell();
    m.className = 'measurements';
    for (const x of r.measurements) {
      const item = document.createElement('span');
      const limits = x.low !== undefined || x.high !== undefined
        ? ` [${x.low ?? ''}, ${x.high ?? ''}]` : '';
      item.textContent = `${x.name} ${x.value}${x.unit ? ' ' + x.unit : ''}${limits}`;
      const outside = typeof x.value === 'number' &&
        ((x.low !== undefined && x.value < x.low) || (x.high !== undefined && x.value > x.high));
      if (outside) item.className = 'failed';
      m.append(item);
    }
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

// The live stream. A hidden tab lets its stream go, so tabs left open in the
// background hold none of the server's or the browser's connections; it comes back
// where it left off (the log by the records' ids), and after a refusal it tries again.
let source = null;
let logSeen = '';
function events() {
  if (source || document.hidden) return;
  source = new EventSource(logSeen ? `api/events?log=${logSeen}` : 'api/events');
  source.addEventListener('frame', (ev) => {
    $('screen').src = 'data:image/png;base64,' + ev.data;
    refreshText();
  });
  let pending = false;
  source.addEventListener('log', (ev) => {
    if (ev.lastEventId) logSeen = ev.lastEventId;
    const line = JSON.parse(ev.data);
    logLines.push(line);
    if (logLines.length > 5000) logLines.splice(0, 1000);
    if (/eng_sql_factorytest_set|eng_sqlite_create/.test(line)) setTimeout(refreshVerdicts, 200);
    if (/\[run_record\]/.test(line)) setTimeout(refreshRecords, 200);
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
    refreshRecords();
    refreshHardware();
  });
  source.addEventListener('error', () => {
    if (source.readyState !== EventSource.CLOSED) return;  // the browser reconnects
    $('status').textContent = 'no live view (phone-sim refused or ended); trying again';
    source = null;
    setTimeout(events, 3000);
  });
}

function stopEvents() {
  if (source) source.close();
  source = null;
}

async function main() {
  const text = await (await fetch('/gloss.tsv')).text();
  for (const line of text.split('\n')) {
    if (!line || line.startsWith('#')) continue;
    const [zh, en] = line.split('\t');
    if (en) gloss.set(zh, en);
  }
  info = await (await fetch('api/info')).json();
  document.title = `phone-sim: ${info.profile}`;
  layout();
  window.addEventListener('resize', layout);
  touchPanel();
  keys();
  controls();
  $('log-filter').addEventListener('input', showLog);
  $('restart').addEventListener('click', () => fetch('api/power', { method: 'POST', body: 'restart' }));
  $('power-on').addEventListener('click', () => fetch('api/power', { method: 'POST', body: 'on' }));
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) {
      stopEvents();
    } else {
      events();
      refreshHardware();
    }
  });
  setInterval(refreshHardware, 3000);
  events();
  refreshVerdicts();
  refreshRecords();
  refreshHardware();
}

main();
