'use strict';
// The pages of boxweb: each page's body names it (data-page); the server answers JSON.

let csrf = '';

function $(id) { return document.getElementById(id); }

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === 'text') e.textContent = v;
    else if (k === 'class') e.className = v;
    else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c);
  return e;
}

function banner(text) {
  const b = $('banner');
  if (!b) return;
  b.textContent = text || '';
  b.hidden = !text;
}

function say(id, text, ok) {
  const m = $(id);
  m.textContent = text;
  m.className = 'msg ' + (ok ? 'ok' : 'bad');
}

// One request; a signed-out session goes to the sign-in page.
async function api(method, path, body) {
  const opts = { method, credentials: 'same-origin', headers: {} };
  if (body !== undefined) {
    opts.headers['Content-Type'] = 'application/json';
    opts.headers['X-CSRF-Token'] = csrf;
    opts.body = JSON.stringify(body);
  }
  let r;
  try {
    r = await fetch(path, opts);
  } catch (e) {
    return { status: 0, data: { error: 'the box does not answer' } };
  }
  let data = {};
  try { data = await r.json(); } catch (e) { data = {}; }
  if (r.status === 401 && document.body.dataset.page !== 'signin') location.href = '/signin';
  return { status: r.status, data };
}

// ---- checks: the same as the server's (web_valid.cpp)

const FRAME_CHARS = '[]{},:|#@/\\\'"`';

function ipv4(text) {
  const parts = text.split('.');
  if (parts.length !== 4) return null;
  let a = 0;
  for (const p of parts) {
    if (!/^(0|[1-9][0-9]{0,2})$/.test(p) || Number(p) > 255) return null;
    a = a * 256 + Number(p);
  }
  return a;
}

// Lengths as the server counts them: bytes of UTF-8.
function byteLength(text) { return new TextEncoder().encode(text).length; }

function checkValue(kind, v, min, max) {
  switch (kind) {
    case 'flag': return v === '0' || v === '1' ? '' : '0 or 1';
    case 'integer':
      if (!/^[+-]?[0-9]+$/.test(v)) return 'a whole number';
      return Number(v) < min || Number(v) > max ? `from ${min} to ${max}` : '';
    case 'ipv4': {
      const a = ipv4(v);
      if (a === null) return 'not an IPv4 address (four numbers 0 to 255 with dots)';
      const first = Math.floor(a / 16777216);
      return first === 0 || first === 127 || first >= 224 ? 'not a host address' : '';
    }
    case 'netmask': {
      const m = ipv4(v);
      if (m === null) return 'not a netmask (four numbers 0 to 255 with dots)';
      const bits = m.toString(2).padStart(32, '0');
      if (bits.includes('01')) return 'not a netmask: its ones are not contiguous';
      const n = bits.indexOf('0') < 0 ? 32 : bits.indexOf('0');
      return n < 8 || n > 30 ? 'a netmask from /8 to /30' : '';
    }
    case 'device_num': {
      const form = 'six two-digit hex groups separated by - (00-11-22-33-44-55)';
      if (!/^[0-9A-Fa-f]{2}(-[0-9A-Fa-f]{2}){5}$/.test(v)) return form;
      if (/^(00-){5}00$/.test(v)) return 'the identity is the MAC address: not all zero';
      return parseInt(v.slice(0, 2), 16) & 1 ? 'the identity is the MAC address: its first group must be even (unicast)' : '';
    }
    case 'name':
      if (!v) return 'empty';
      if (byteLength(v) > max) return `at most ${max} characters`;
      return /^[A-Za-z0-9._-]+$/.test(v) ? '' : 'letters, digits and . _ - only';
    case 'secret':
      if (!v) return 'empty';
      if (byteLength(v) > max) return `at most ${max} characters`;
      for (const c of v) {
        if (c <= ' ' || c > '~' || FRAME_CHARS.includes(c))
          return 'printable characters without blanks and without [ ] { } , : | # @ / \\ \' " `';
      }
      return '';
    case 'password': {
      const lo = min > 0 ? min : 8;
      if (byteLength(v) < lo || byteLength(v) > 63) return `${lo} to 63 characters`;
      return /^[ -~]*$/.test(v) ? '' : 'printable characters only';
    }
    case 'hex':
      if (!v) return 'no bytes to send';
      if (v.length % 2) return 'two hex digits per byte';
      if (v.length > 126) return 'at most 63 bytes';
      return /^[0-9A-Fa-f]+$/.test(v) ? '' : 'hex digits 0-9 A-F only';
    default: return '';
  }
}

// ---- sign-in

function initSignin() {
  $('signin-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const user = $('user').value, password = $('password').value;
    if (!user || !password) return say('signin-message', 'user name and password, please', false);
    $('signin-submit').disabled = true;
    const r = await api('POST', '/api/signin', { user, password });
    $('signin-submit').disabled = false;
    if (r.status === 200) {
      location.href = '/status';
      return;
    }
    $('password').value = '';
    say('signin-message', r.data.error || `refused (${r.status})`, false);
  });
}

// ---- status

const onOff = (v) => (v ? 'on' : 'off');
const yesNo = (v) => (v ? 'yes' : 'no');
const tenths = (unit) => (v) => `${(v / 10).toFixed(1)} ${unit}`;
const words = (none) => (v) => (v.length ? v.join(', ') : none);
const linkState = (v) => (v ? 'connected' : 'not connected');

// Group titles and the fields shown, with their labels and forms; a field not listed shows raw.
const GROUPS = {
  cabinet: ['Cabinet', { door: ['Door', (v) => (v ? 'open' : 'closed'), (v) => v], water: ['Water', (v) => (v ? 'water!' : 'dry'), (v) => v], lamp: ['Lamp', onOff], fan: ['Fan', onOff] }],
  climate: ['Climate', { temperature: ['Temperature', tenths('°C')], humidity: ['Humidity', (v) => `${v} %`], light: ['Light', (v) => (v === null ? '-' : String(Math.round(v * 100) / 100))] }],
  thresholds: ['Temperature alarms', { temperature_h: ['High', (v) => `${v} °C`], temperature_l: ['Low', (v) => `${v} °C`] }],
  alarms: ['Alarms', { alarm_bits: null, alarm_bits_words: ['Active', words('none'), (v) => v.length > 0], close_alarm_en: ['Alarm close', onOff] }],
  outputs: ['Outputs', { dc_12v: ['DC 12 V 1-4', (v) => v.map(onOff).join(' ')], ac_24v_1: ['AC 24 V 1', onOff], out_spare: ['Spare', String] }],
  breaker: ['Breaker', { breaker_valid: ['Readings', (v) => (v ? 'valid' : 'none')], breaker_status: null, breaker_status_words: ['Protection tripped', words('none'), (v) => v.length > 0], breaker_current: ['Current', tenths('A')], breaker_leakage: ['Leakage', (v) => `${v} mA`], breaker_voltage: ['Voltage', (v) => `${v} V`], breaker_thunder: ['Lightning', String], breaker_counts: ['Over-current, leakage, low, high, off', (v) => v.join(', ')] }],
  identity: ['Identity', { device_num: ['Device number'], ip_addr: ['Address'], mac_addr: ['MAC address'], gps_longitude: ['Longitude'], gps_latitude: ['Latitude'] }],
  network: ['Wired network', { net_ip_addr: ['Address'], net_mask: ['Netmask'], net_gateway: ['Gateway'], sys_version: ['Version'] }],
  uplink: ['Uplink', { net_choice: ['Uplink in use', (v) => (v ? '4G' : 'wired')] }],
  cloud: ['Cloud server', { server_en: ['Link enabled', onOff], server_link: ['Link', linkState], server_ip: ['Address'], server_user: ['User'] }],
  switch: ['PoE switch', { switch_en: ['Link enabled', onOff], switch_link: ['Link', linkState], switch_ip: ['Address'] }],
  video: ['Alarm camera', { video_ipc_ip: ['Address'], video_login: ['Login', yesNo], video_ipc_user: ['User'] }],
  log: ['Log forwarding', { sys_log_en: ['Forwarding', onOff], sys_log_server_ip: ['Server'] }],
  uart: ['Pass-through port', { uart_select: ['Port', (v) => (v === 1 ? 'RS232' : 'RS485')], uart_baud: ['Baud rate', String], uart_databit: ['Data bits', String], uart_parity: ['Parity', String], uart_stopbit: ['Stop bits', String] }],
  cameras: ['Cameras', {}],
};

function cameraTable(list) {
  const t = el('table', {}, el('tr', {}, el('th', { text: '#' }), el('th', { text: 'Address' }), el('th', { text: 'Port' }), el('th', { text: 'Detect' })));
  list.forEach((c, i) => {
    if (!c.pdip && !c.port) return;
    t.append(el('tr', { id: `f-cameras-${i}` }, el('td', { text: String(i + 1) }), el('td', { text: c.pdip }), el('td', { text: String(c.port) }), el('td', { text: yesNo(c.start_detection) })));
  });
  return t;
}

function showStatus(groups) {
  const box = $('groups');
  for (const [name, [title, fields]] of Object.entries(GROUPS)) {
    const values = groups[name];
    if (!values) continue;
    let card = $(`g-${name}`);
    if (!card) {
      card = el('section', { class: 'card', id: `g-${name}` }, el('h2', { text: title }), el(name === 'cameras' ? 'div' : 'dl'));
      box.append(card);
    }
    const body = card.lastChild;
    if (name === 'cameras') {
      body.replaceChildren(cameraTable(values.ipc));
      continue;
    }
    // The fields in the order the group lists them, then any it does not know.
    const order = [...Object.keys(fields).filter((k) => k in values), ...Object.keys(values).filter((k) => !(k in fields))];
    for (const field of order) {
      const value = values[field];
      if (fields[field] === null) continue; // shown in words by its companion field
      const [label, fmt, alarm] = fields[field] || [field];
      const id = `f-${name}-${field}`;
      let dd = $(id);
      if (!dd) {
        dd = el('dd', { id });
        body.append(el('dt', { text: label }), dd);
      }
      dd.textContent = fmt ? fmt(value) : String(value);
      dd.dataset.raw = JSON.stringify(value);
      dd.className = alarm && alarm(value) ? 'alarm' : ((fmt === onOff || fmt === linkState) && value ? 'on' : '');
    }
  }
}

async function initStatus() {
  const tick = async () => {
    const r = await api('GET', '/api/status');
    if (r.status === 200) {
      banner('');
      showStatus(r.data.groups);
      $('updated').textContent = 'Last: ' + new Date().toLocaleTimeString();
    } else {
      banner(r.data.error || `no status (${r.status})`);
    }
    setTimeout(tick, 1000);
  };
  tick();
}

// ---- settings

function fieldInput(row, f, value) {
  const id = `in-${row.name}-${f.name}`;
  let input;
  if (f.kind === 'flag') {
    input = el('input', { type: 'checkbox', id, name: f.name });
    input.checked = value === '1';
  } else if (f.kind === 'choice') {
    input = el('select', { id, name: f.name });
    for (const c of f.choices.split('|')) {
      const [v, text] = c.split('=');
      input.append(el('option', { value: v, text }));
    }
    input.value = value;
  } else {
    const secret = f.kind === 'secret' || f.kind === 'password';
    input = el('input', { id, name: f.name, type: secret ? 'password' : 'text', autocomplete: secret ? 'new-password' : 'off', spellcheck: 'false' });
    if (f.kind === 'name' || f.kind === 'secret') input.maxLength = f.max;
    if (f.blank_keeps) input.placeholder = 'unchanged';
    input.value = value;
  }
  const label = el('label', { id: `lab-${row.name}-${f.name}` }, f.label + ' ', input, el('p', { class: 'field-error', id: `err-${row.name}-${f.name}` }));
  return label;
}

function formValues(row, form) {
  const values = {};
  for (const f of row.fields) {
    const input = form.elements[f.name];
    values[f.name] = f.kind === 'flag' ? (input.checked ? '1' : '0') : input.value;
  }
  return values;
}

// The checks of each field, as the server makes them; true when all pass.
function checkRow(row, values) {
  let ok = true;
  for (const f of row.fields) {
    let why = '';
    const v = values[f.name];
    const needed = !f.needs || values[f.needs] === '1';
    if (needed && !(f.blank_keeps && v === '') && f.kind !== 'choice') why = checkValue(f.kind, v, f.min, f.max);
    $(`err-${row.name}-${f.name}`).textContent = why;
    $(`in-${row.name}-${f.name}`).setAttribute('aria-invalid', why ? 'true' : 'false');
    if (why) ok = false;
  }
  return ok;
}

function setValues(row, form, values) {
  for (const f of row.fields) {
    const input = form.elements[f.name];
    if (f.kind === 'flag') input.checked = values[f.name] === '1';
    else input.value = values[f.name];
  }
}

function rowCard(row) {
  const form = el('form', { id: `row-${row.name}`, novalidate: '' });
  for (const f of row.fields) form.append(fieldInput(row, f, row.values[f.name]));
  form.append(el('button', { type: 'submit', id: `apply-${row.name}`, text: 'Apply' }), el('p', { class: 'msg', id: `msg-${row.name}`, role: 'status' }));
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const values = formValues(row, form);
    if (!checkRow(row, values)) return say(`msg-${row.name}`, 'not applied: see the fields above', false);
    $(`apply-${row.name}`).disabled = true;
    const r = await api('POST', '/api/settings', { row: row.name, values });
    $(`apply-${row.name}`).disabled = false;
    if (r.status === 200) {
      setValues(row, form, r.data.values);
      say(`msg-${row.name}`, `The box: ${r.data.message}`, r.data.ok);
    } else {
      if (r.data.field) $(`err-${row.name}-${r.data.field}`).textContent = r.data.error;
      say(`msg-${row.name}`, r.data.error || `refused (${r.status})`, false);
    }
  });
  const card = el('section', { class: 'card', id: `card-${row.name}` }, el('h2', { text: row.title }));
  if (row.help) card.append(el('p', { class: 'note', text: row.help }));
  card.append(form);
  return card;
}

async function initSettings() {
  const r = await api('GET', '/api/settings');
  if (r.status !== 200) return banner(r.data.error || `no settings (${r.status})`);
  $('rows').replaceChildren(...r.data.rows.map(rowCard));
}

// ---- serial

let serialSince = 0;

function fillSelect(id, list) {
  const s = $(id);
  if (s.options.length) return;
  for (const v of list) s.append(el('option', { value: String(v), text: String(v).toUpperCase() }));
}

async function pollSerial(first) {
  const r = await api('GET', `/api/serial?since=${serialSince}`);
  if (r.status === 200) {
    banner('');
    const d = r.data, line = d.line;
    fillSelect('port', d.choices.port);
    fillSelect('baud', d.choices.baud);
    fillSelect('parity', d.choices.parity);
    $('port-now').textContent = `${line.port.toUpperCase()} ${line.baud} ${line.databit}${line.parity}${line.stopbit}`;
    if (first) {
      $('port').value = line.port;
      $('baud').value = String(line.baud);
      $('databit').value = String(line.databit);
      $('parity').value = line.parity;
      $('stopbit').value = String(line.stopbit);
    }
    for (const c of d.chunks) {
      // Marked as boxctl marks them: the extension board's replies to the box's own requests.
      const from = c.ext_board ? ", the extension board's reply" : '';
      $('chunks').prepend(el('li', { 'data-seq': String(c.seq), class: c.ext_board ? 'ext' : '', text: `slot ${c.slot}${from}: ${c.hex}` }));
    }
    serialSince = d.next;
  } else {
    banner(r.data.error || `no answer (${r.status})`);
  }
  setTimeout(() => pollSerial(false), 500);
}

function initSerial() {
  $('port-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const body = { port: $('port').value, baud: $('baud').value, databit: $('databit').value, parity: $('parity').value, stopbit: $('stopbit').value };
    const r = await api('POST', '/api/serial/port', body);
    say('port-msg', r.status === 200 ? `The box: ${r.data.message}` : r.data.error || `refused (${r.status})`, r.status === 200 && r.data.ok);
  });
  $('send-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const hex = $('hex').value.replace(/ /g, '');
    const why = checkValue('hex', hex);
    $('hex').setAttribute('aria-invalid', why ? 'true' : 'false');
    if (why) return say('send-msg', why, false);
    const r = await api('POST', '/api/serial/send', { hex });
    say('send-msg', r.status === 200 ? `The box: ${r.data.message} (${r.data.bytes} bytes)` : r.data.error || `refused (${r.status})`, r.status === 200 && r.data.ok);
  });
  $('clear').addEventListener('click', () => $('chunks').replaceChildren());
  pollSerial(true);
}

// ---- history

async function initHistory() {
  const r = await api('GET', '/api/history');
  if (r.status !== 200) return banner(r.data.error || `no history (${r.status})`);
  const errors = Object.entries(r.data.errors || {}).map(([f, e]) => `${f}: ${e}`);
  if (errors.length) banner('Cannot read ' + errors.join('; '));
  const items = r.data.lines.map((l) => el('li', { class: l.file === 'history1' ? 'old' : '', text: l.text }));
  $('history-lines').replaceChildren(...items);
  const show = () => {
    const q = $('filter').value.toLowerCase();
    let n = 0;
    for (const li of items) {
      li.hidden = q !== '' && !li.textContent.toLowerCase().includes(q);
      if (!li.hidden) n++;
    }
    $('history-count').textContent = `${n} of ${items.length} lines`;
  };
  $('filter').addEventListener('input', show);
  show();
}

// ---- system

function initSystem() {
  const act = async (path, question) => {
    if (question && !confirm(question)) return;
    const r = await api('POST', path, {});
    say('system-msg', r.status === 200 ? `The box: ${r.data.message}` : r.data.error || `refused (${r.status})`, r.status === 200 && r.data.ok);
  };
  $('breaker-reset').addEventListener('click', () => act('/api/breaker-reset'));
  $('reboot').addEventListener('click', () => act('/api/reboot', 'Restart the box now? The outputs go off.'));
  $('signout').addEventListener('click', async () => {
    await api('POST', '/api/signout', {});
    location.href = '/signin';
  });
}

const PAGES = { signin: initSignin, status: initStatus, settings: initSettings, serial: initSerial, history: initHistory, system: initSystem };

// Every page is page.html: its path names the template that fills it.
document.addEventListener('DOMContentLoaded', async () => {
  const page = location.pathname.slice(1);
  if (!PAGES[page]) return;
  document.body.dataset.page = page;
  $('main').replaceChildren($(`tpl-${page}`).content.cloneNode(true));
  document.title = 'Box · ' + page[0].toUpperCase() + page.slice(1);
  if (page === 'signin') $('main').className = 'narrow';
  else $('header').hidden = false;
  for (const a of document.querySelectorAll('nav a')) if (a.dataset.nav === page) a.setAttribute('aria-current', 'page');
  const r = await api('GET', '/api/session');
  csrf = r.data.csrf || '';
  if ($('who') && r.data.user) $('who').textContent = `signed in as ${r.data.user}`;
  PAGES[page]();
});
