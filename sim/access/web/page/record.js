// Recordings on the web page: an input trace of a real device (evemu-record, getevent,
// evtest) uploaded and replayed into the phone, and the Record control that keeps what
// the operator does as a phone-sim script and offers it as a file when it stops.
'use strict';

(() => {
  const el = (tag, props = {}, children = []) => {
    const e = Object.assign(document.createElement(tag), props);
    for (const c of children) e.appendChild(c);
    return e;
  };

  const out = el('pre', { id: 'recording-out' });
  const show = (body) => { out.textContent = body.ok ? body.out : 'error: ' + body.error; };

  async function post(path, body) {
    const res = await fetch(path, { method: 'POST', body });
    return res.json().catch(() => ({ ok: false, error: 'bad answer (' + res.status + ')' }));
  }

  // ---- replay of an uploaded recording ------------------------------------------------

  const file = el('input', { type: 'file', id: 'replay-file', title: 'a recording to replay' });
  const node = el('input', { id: 'replay-node', placeholder: 'device (auto)', size: 8,
                             title: 'the event device, as event1; empty: the one of the recording\'s kind' });
  const speed = el('input', { id: 'replay-speed', value: '1', size: 3, title: 'speed factor' });
  const replay = el('button', { id: 'replay', textContent: 'Replay' });
  replay.addEventListener('click', async () => {
    if (!file.files.length) return show({ ok: false, error: 'choose a recording first' });
    const query = new URLSearchParams();
    if (node.value.trim()) query.set('node', node.value.trim());
    if (speed.value.trim()) query.set('speed', speed.value.trim());
    replay.disabled = true;
    out.textContent = 'replaying ' + file.files[0].name + ' ...';
    try {
      show(await post('api/replay?' + query, file.files[0]));
    } finally {
      replay.disabled = false;
    }
  });

  // ---- the session recorder ------------------------------------------------------------

  const record = el('button', { id: 'record', textContent: 'Record' });
  const saved = el('a', { id: 'session-file', download: 'session.phonesim', hidden: true,
                          textContent: 'Save the session' });
  let recording = false;
  const showRecording = (on) => {
    recording = on;
    record.textContent = on ? 'Stop recording' : 'Record';
    record.classList.toggle('on', on);
  };
  // A page opened (or reloaded) while a recording is on shows it.
  post('api/command', 'session').then((body) => showRecording(body.ok && body.out.startsWith('recording')));
  record.addEventListener('click', async () => {
    const body = await post('api/command', recording ? 'session stop' : 'session start');
    if (!body.ok) return show(body);
    showRecording(!recording);
    if (recording) {
      out.textContent = 'recording: every action from now on goes into the script';
      return;
    }
    if (saved.href) URL.revokeObjectURL(saved.href);
    saved.href = URL.createObjectURL(new Blob([body.out], { type: 'text/plain' }));
    saved.hidden = false;
    out.textContent = body.out.split('\n').filter((l) => l && !l.startsWith('#') && !l.startsWith('wait-')).length +
      ' actions recorded; replay with phone-sim --script session.phonesim';
    saved.click();
  });

  const box = el('div', { id: 'recordings' }, [
    el('div', { className: 'control' }, [el('label', { textContent: 'Replay a recording' }), file, node, speed, replay]),
    el('div', { className: 'control' }, [el('label', { textContent: 'Session' }), record, saved]),
    out,
  ]);
  document.head.appendChild(el('style', { textContent: `
    #recordings { max-width: 480px; font-size: 13px; }
    #recordings .control { margin: 4px 0; }
    #recordings label { display: inline-block; min-width: 130px; }
    #recordings button, #recordings a { background: #2d2f31; color: #ddd; border: 1px solid #555;
      border-radius: 4px; padding: 4px 8px; text-decoration: none; margin-left: 4px; }
    #record.on { background: #822; border-color: #c44; }` }));
  const anchor = document.getElementById('power-controls');
  if (anchor) anchor.after(box);
  else document.body.appendChild(box);
})();
