// The wall: every phone of the fleet side by side. Pictures come by one event stream
// for all phones; names, the test on screen and the verdicts are read every 2 s.
'use strict';

const cards = new Map();  // index -> its elements
const VERDICTS = ['untested', 'failed', 'passed'];

function card(phone) {
  let c = cards.get(phone.index);
  if (c) return c;
  const link = document.createElement('a');
  link.className = 'wall-phone';
  link.href = phone.url;
  link.target = '_blank';
  link.dataset.index = phone.index;
  link.innerHTML = '<img class="wall-screen" alt="">' +
    '<div class="wall-serial"></div><div class="wall-test"></div>' +
    '<div class="wall-verdicts"></div><div class="wall-counts"></div>';
  document.getElementById('wall').appendChild(link);
  c = {
    link,
    img: link.querySelector('.wall-screen'),
    serial: link.querySelector('.wall-serial'),
    test: link.querySelector('.wall-test'),
    verdicts: link.querySelector('.wall-verdicts'),
    counts: link.querySelector('.wall-counts'),
  };
  c.img.alt = `the screen of phone ${phone.index}`;
  cards.set(phone.index, c);
  return c;
}

function show(phone) {
  const c = card(phone);
  c.serial.textContent = phone.serial || `phone ${phone.index}`;
  c.link.title = phone.adb ? `${phone.serial} on adb ${phone.adb}` : phone.serial;
  c.test.textContent = phone.state.powered_off ? 'powered off'
    : phone.state.running ? phone.title.trim() : 'not running';
  c.link.dataset.state = phone.state.powered_off ? 'off' : phone.state.running ? 'on' : 'dead';
  const counts = [0, 0, 0];
  c.verdicts.replaceChildren(...phone.verdicts.map((v) => {
    const value = v.value >= 0 && v.value <= 2 ? v.value : 0;
    counts[value]++;
    const dot = document.createElement('span');
    dot.className = `verdict-dot ${VERDICTS[value]}`;
    dot.title = `${v.name}: ${VERDICTS[value]}`;
    return dot;
  }));
  c.counts.textContent = `${counts[2]} passed, ${counts[1]} failed, ${counts[0]} untested`;
}

async function refresh() {
  try {
    const phones = await (await fetch('/api/wall')).json();
    for (const phone of phones) show(phone);
    document.getElementById('wall-title').textContent = `phone-sim fleet: ${phones.length} phones`;
  } catch (e) {
    // The fleet is gone or busy: the next round tries again.
  }
}

function stream() {
  const source = new EventSource('/api/wall/events');
  source.addEventListener('thumb', (e) => {
    const data = JSON.parse(e.data);
    const c = cards.get(data.index);
    if (c) c.img.src = `data:image/png;base64,${data.png}`;
  });
  source.onerror = () => {
    if (source.readyState !== EventSource.CLOSED) return;  // the browser reconnects
    setTimeout(stream, 3000);
  };
}

refresh().then(stream);
setInterval(refresh, 2000);
