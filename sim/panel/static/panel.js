"use strict";
// Front panel of the simulated box: polls the panel server and renders; buttons post actions.

const COMMANDS = [
  [121, "temperature limits", "high, low (°C)", "{[DEV][w121][h:45,l:5]}"],
  [122, "switch port 0x20", "port, on/off", "{[DEV][w122][port:1,value:1]}"],
  [123, "power output", "type 0 AC 24 V, 1 DC 12 V, 2 AC 220 V; index; on/off", "{[DEV][w123][type:1,index:0,value:1]}",
   describe123],
  [124, "switch port 0x10", "port, value", "{[DEV][w124][port:1,value:0]}"],
  [210, "camera list", "JSON, cut before its closing ]}", '{[DEV][w210][camlist:{"camlist":[{"devicesn":"CAM-1","pdip":"192.168.0.64","port":1,"startDetection":1,"resetPoe":1,"delaySec":30}]}'],
  [400, "breaker restart", "", "{[DEV][w400][x:1]}"],
  [401, "reset", "value 0 the switch, 1 the box", "{[DEV][w401][value:0]}"],
  [403, "breaker off", "", "{[DEV][w403][x:1]}"],
  [601, "firmware URL", "package URL on the cloud host", "http://10.20.0.5:8088/update.pkg"],
  [602, "clip name part", "between | and #", "{[DEV][w602][name]}|gate-1#"],
];
const DEFAULT_DEVICE = "00-00-00-00-00-01";
// What 123 reaches, by type: the outputs' name, how many there are, and the output line of
// each on this board (the others are settings only).
const OUTPUTS_123 = {0: ["AC 24 V output", 3, [123]], 1: ["DC 12 V output", 11, [117, 115, 116]],
                     2: ["AC 220 V output", 4, []]};
const MAX_ROWS = 600;

const $ = (id) => document.getElementById(id);
let device = null;
let frames = [];
let lastSeq = 0;
let lastClips = "";

function say(text, bad) {
  const m = $("msg");
  m.textContent = text;
  m.style.color = bad ? "#ff8a8a" : "#ffd27a";
}

async function post(body) {
  try {
    const r = await fetch("/api/action", {
      method: "POST", headers: {"Content-Type": "application/json"}, body: JSON.stringify(body),
    });
    const res = await r.json();
    if (!res.ok) throw new Error(res.error || r.statusText);
    return res;
  } catch (e) {
    say("failed: " + e.message, true);
    throw e;
  }
}

async function getJSON(url) {
  const r = await fetch(url, {cache: "no-store"});
  if (!r.ok) throw new Error(url + ": " + r.status);
  return r.json();
}

function setTile(id, cls, text) {
  const t = $(id);
  if (!t) return;
  t.classList.remove("on", "alarm", "good");
  if (cls) t.classList.add(cls);
  t.querySelector(".val").textContent = text;
}

function tenths(t) {
  if (t === null || t === undefined) return "?";
  const s = t < 0 ? "-" : "";
  const a = Math.abs(t);
  return s + Math.floor(a / 10) + "." + (a % 10);
}

function secs(t) { return t === null || t === undefined ? "-" : t.toFixed(1) + " s"; }

// What a 123 payload switches, read as the box reads it: the values after the colons of its
// third group are type, index and value, and what it cannot read counts as 0.
function describe123(payload) {
  const m = /\[[^\]]*\]\[[^\]]*\]\[[^:]*:([^,]*),[^:]*:([^,]*),[^:]*:([^\]]*)\]/.exec(payload) || [];
  const [type, index, on] = [m[1], m[2], m[3]].map((v) => parseInt(v, 10) || 0);
  const kind = OUTPUTS_123[type];
  if (!kind) return "switches nothing (type " + type + "): the box only applies its outputs again";
  if (index < 0 || index >= kind[1]) return "is refused: there is no " + kind[0] + " of index " + index;
  // The DC outputs skip the box's fourth (GPIO 129): index 3 is DC 12 V output 5.
  const n = type === 1 && index >= 3 ? index + 2 : index + 1;
  const line = kind[2][index];
  return "switches " + kind[0] + " " + n + " " + (on ? "on" : "off") +
    (line ? " (GPIO " + line + ")" : " (a setting only: no output line on this board)");
}

// ---- board and box state

function renderBoard(b) {
  if (b.error) {
    for (const id of ["lamp", "fan", "led", "door", "water", "mains"]) setTile(id, null, "?");
    $("oled-state").textContent = "board not reachable: " + b.error;
    return;
  }
  setTile("lamp", b.lamp ? "on" : null, b.lamp ? "on" : "off");
  setTile("fan", b.fan ? "on" : null, b.fan ? "on" : "off");
  setTile("led", b.led ? "on" : null, b.led ? "lit" : "dark");
  setTile("door", b.door ? "alarm" : "good", b.door ? "open" : "closed");
  setTile("water", b.water === 0 ? "alarm" : "good", b.water === 0 ? "water" : "dry");
  setTile("mains", b.mains ? "alarm" : "good", b.mains ? "lost" : "present");
  const outs = $("outputs");
  if (!outs.children.length) {
    for (const o of b.outputs) {
      const d = document.createElement("div");
      d.className = "tile";
      d.id = "out-" + o.pin;
      d.innerHTML = '<span class="dot"></span><b></b> <span class="val">?</span><small></small>';
      d.querySelector("b").textContent = o.name;
      d.querySelector("small").textContent = "GPIO " + o.pin;
      outs.appendChild(d);
    }
  }
  for (const o of b.outputs) {
    setTile("out-" + o.pin, o.level ? "on" : null, o.level === null ? "?" : (o.level ? "high" : "low"));
    $("out-" + o.pin).dataset.level = o.level === null ? "" : String(o.level);
  }
  const o = b.oled || {};
  $("oled-state").textContent = o.on ? (o.lit ? "on" : "on, dark") : "off";
  // The box drives the panel only while the door is open; with it closed the keys do nothing.
  // It sees a door change at its next pass, about 2 s.
  $("oled-note").textContent = o.on ?
    (b.door ? "" : "The door is closed: the box switches the panel off at its next look at the door. ") +
    "Key 1: previous page, Key 2: next page (eight pages). Hold both 2 s: code entry, where Key 1 " +
    "changes the digit, Key 2 moves the caret and Key 2 held 2 s submits the code to the cloud." :
    b.door ? "The door is open: the box switches the panel on at its next look at the door (about 2 s)." :
    "The box switches the panel on when the door opens and off when it closes; with the door closed " +
    "the keys do nothing. Open the door (Lines, Door: Open) to see the pages.";
  document.querySelector(".keys").classList.toggle("idle", !o.on);
  const d = b.dht11 || {};
  $("temp").textContent = d.failing ? "failing" : tenths(d.temp_tenths) + " °C";
  $("humi").textContent = d.failing ? "failing" : d.humidity + " %";
  $("light").textContent = (b.light || {}).raw + " raw × " + (b.light || {}).scale;
  renderWatchdog(b.watchdog || {});
}

function renderWatchdog(w) {
  const files = w.files_open;
  $("wdt-open").textContent = w.open ?
    "open by the box (" + files + " open file" + (files === 1 ? "" : "s") + ", opened " + w.opens +
      " time" + (w.opens === 1 ? "" : "s") + ")" :
    "not open" + (w.opens ? " (opened " + w.opens + " times, all closed)" : "");
  $("wdt-feeds").textContent = w.count ? "fed " + w.count + " times, the last " + secs(w.last_feed_age) + " ago" :
    "none yet";
  $("wdt-armed").textContent = w.expired ? "EXPIRED: no keep-alive for over " + w.timeout + " s" :
    w.armed ? "yes: without a keep-alive for " + w.timeout + " s the board resets" +
      (w.timeout_set ? " (time-out set by the box)" : "") :
    "no (stopped by a magic close)";
  $("wdt-armed").className = w.expired ? "alm" : "";
  $("wdt-gap").textContent = w.max_gap ? w.max_gap.toFixed(2) + " s" + (w.expiries ? ", " + w.expiries +
    " expiries" : "") : "-";
}

function renderClimate(c) {
  const n = $("temp-note");
  n.textContent = c ? c.text : "";
  n.className = "note" + (c && c.cls ? " " + c.cls : "");
}

const STATUS_BITS = [[0x1, "OCP over-current"], [0x2, "OLP overload"], [0x4, "LVP low voltage"], [0x8, "OVP over-voltage"]];

function renderBreaker(k) {
  if (k.error) {
    $("brk-status").textContent = "serial peer not reachable: " + k.error;
    return;
  }
  const v = k.values;
  $("brk-voltage").textContent = v.voltage + " V";
  $("brk-current").textContent = (v.current / 100).toFixed(2) + " A";
  $("brk-leakage").textContent = v.leakage + " mA";
  const alarms = STATUS_BITS.filter(([bit]) => v.status & bit).map(([, n]) => n);
  $("brk-status").textContent = alarms.length ? alarms.join(", ") : "normal";
  $("brk-status").className = alarms.length ? "alm" : "";
  $("brk-counters").textContent = "over-current " + v.curerr + ", leakage " + v.leakerr + ", low voltage " +
    v.vinlerr + ", high voltage " + v.vinherr + ", off " + v.vinoff + ", lightning " + v.thunder;
  $("brk-coils").textContent = "close " + k.coils.close + ", restart " + k.coils.restart + " (" +
    k.coils.writes + " writes), alarm resets " + k.alarm_resets;
  $("breaker-mode").textContent = k.mode === "normal" ? "" : "(" + k.mode + ")";
}

function setState(id, text, bad, since) {
  $(id).textContent = text;
  $(id).className = bad ? "alm" : "";
  $(id + "-since").textContent = since;
}

// A watched state's age as the panel saw it change ("" when it was so at the panel's first look).
function sinceText(t, now) {
  return t === null || t === undefined ? "" : "since " + Math.max(0, Math.round(now - t)) + " s";
}

function renderNet(s) {
  const c = s.cloud, n = s.net, l = s.link || {};
  const cur = c && !c.error ? c.current : null;
  $("uplink").textContent = "uplink: " + (cur ? cur.uplink : "none");
  $("net-uplink").textContent = cur ? cur.uplink + " (conn " + cur.conn + " from " + cur.peer + ")" : "none";
  if (n && !n.error) {
    const since = s.since || {};
    const carrier = n.carrier || {};
    $("net-routes").textContent = n.routes.length ? n.routes.join("\n") : "none";
    for (const [id, dev] of [["net-eth0", "eth0"], ["net-wwan0", "wwan0"]]) {
      const v = carrier[dev];
      setState(id, v === 1 ? "up" : v === 0 ? "down (no carrier)" : "? (administratively down)", v !== 1,
               sinceText((since["carrier_" + dev] || [])[1], s.t));
    }
    setState("net-wired", n.wired_cut ? "cut" : "open", n.wired_cut, sinceText((since.wired_cut || [])[1], s.t));
    setState("net-4g", n.fourg_cut ? "cut" : "open", n.fourg_cut, sinceText((since.fourg_cut || [])[1], s.t));
  } else {
    $("net-routes").textContent = n ? n.error : "?";
  }
  const link = $("cloud-link");
  link.textContent = l.head || "cloud: ?";
  link.className = "pill " + (l.cls || "bad");
  $("net-link").textContent = (l.head || "?").replace(/^cloud: /, "");
  $("net-link").className = l.cls === "good" ? "" : l.cls === "warn" ? "warn-text" : "alm";
  $("net-note").textContent = (l.lines || []).join(" ");
}

function renderClipsWaiting(w) {
  const box = $("clips-waiting");
  box.textContent = "";
  if (!w || (!w.waiting.length && !w.lines.length)) return;
  if (w.waiting.length) {
    const p = document.createElement("p");
    p.className = "note warn";
    p.textContent = w.waiting.length + " clip" + (w.waiting.length === 1 ? "" : "s") +
      " waiting in the box for upload:";
    const ul = document.createElement("ul");
    for (const c of w.waiting) {
      const li = document.createElement("li");
      li.className = "mono";
      li.textContent = c.name + " (" + c.size + " bytes, made " + c.age + " s ago)";
      ul.appendChild(li);
    }
    box.append(p, ul);
  }
  for (const text of w.lines) {
    const p = document.createElement("p");
    p.className = "note";
    p.textContent = text;
    box.appendChild(p);
  }
}

function renderReported(r) {
  const it = r.items || {};
  $("rep-S1").textContent = it.S1 !== undefined ? it.S1 + " °C" : "-";
  $("rep-S2").textContent = it.S2 !== undefined ? it.S2 + " %" : "-";
  $("rep-S3").textContent = it.S3 !== undefined ? it.S3 : "-";
  if (it.Z1 !== undefined) {
    const f = it.Z1.split("#");
    const names = ["valid", "OCP", "OVP", "OLP", "LVP", "A", "V", "mA"];
    $("rep-Z1").textContent = names.map((n, i) => n + " " + f[i]).join(", ");
  }
  if (r.device && r.device !== device) setDevice(r.device);
  $("device").textContent = "device: " + (r.device || "?");
}

async function pollState() {
  try {
    const s = await getJSON("/api/state");
    const run = $("box-run");
    run.textContent = s.box.running ? "box: running" : "box: not running";
    run.className = "pill " + (s.box.running ? "good" : "bad");
    // The box's reboot only records the call: say that one was asked for (the web UI's Restart).
    $("reboot").hidden = !s.box.reboots;
    $("reboot").textContent = s.box.reboots > 1 ? `reboot requested (${s.box.reboots} times)` : "reboot requested";
    if (s.webui) {
      $("webui-link").href = s.webui;
      $("webui-link").hidden = false;
    }
    renderBoard(s.board);
    renderBreaker(s.breaker);
    renderNet(s);
    renderReported(s.reported);
    renderClimate(s.climate);
    renderClipsWaiting(s.clips_waiting);
  } catch (e) {
    $("box-run").textContent = "panel server: " + e.message;
    $("box-run").className = "pill bad";
  }
}

// ---- OLED picture: swap in a new picture once it has loaded, so it never flickers

let oledBusy = false;
function pollOled() {
  if (oledBusy) return;
  oledBusy = true;
  const img = new Image();
  img.onload = () => { $("oled").src = img.src; oledBusy = false; };
  img.onerror = () => { oledBusy = false; };
  img.src = "/api/oled.png?t=" + Date.now();
}

// ---- cloud commands

function setDevice(dev) {
  const old = device || DEFAULT_DEVICE;
  device = dev;
  for (const ta of document.querySelectorAll("#commands textarea")) {
    if (!ta.dataset.edited) ta.value = ta.value.split("[" + old + "]").join("[" + dev + "]");
  }
}

function buildCommands() {
  const box = $("commands");
  for (const [id, name, hint, tmpl, describe] of COMMANDS) {
    const row = document.createElement("div");
    row.className = "cmd";
    const label = document.createElement("div");
    const b = document.createElement("b");
    b.textContent = id + " " + name;
    const h = document.createElement("span");
    h.textContent = hint;
    label.append(b, h);
    const ta = document.createElement("textarea");
    ta.id = "cmd-" + id;
    ta.spellcheck = false;
    ta.value = tmpl.replace("DEV", DEFAULT_DEVICE);
    ta.setAttribute("aria-label", id + " payload");
    if (describe) {
      const what = document.createElement("span");
      what.className = "what";
      what.id = "what-" + id;
      label.appendChild(what);
      const show = () => { what.textContent = "this payload " + describe(ta.value); };
      ta.addEventListener("input", show);
      show();
    }
    ta.addEventListener("input", () => { ta.dataset.edited = "1"; });
    const btn = document.createElement("button");
    btn.id = "send-" + id;
    btn.className = "primary";
    btn.textContent = "Send";
    btn.addEventListener("click", async () => {
      const out = $("send-result");
      out.className = "result";
      out.textContent = "sending " + id + " ...";
      try {
        const res = await post({do: "send", id: id, payload: ta.value});
        out.textContent = stamp(Date.now() / 1000) + " " + id + " sent on conn " + res.conn +
          " (frame " + res.seq + "), acknowledged by the box";
        out.className = "result good";
        say("sent " + id);
      } catch (e) {
        out.textContent = stamp(Date.now() / 1000) + " " + id + " FAILED: " + e.message;
        out.className = "result bad";
      }
      pollFrames();
    });
    row.append(label, ta, btn);
    box.appendChild(row);
  }
}

// ---- frames

function stamp(t) {
  const d = new Date(t * 1000);
  return d.toTimeString().slice(0, 8) + "." + String(d.getMilliseconds()).padStart(3, "0");
}

function summary(f) {
  const d = f.decoded || {};
  if (d.record) {
    return "present " + d.record.present.join("") + "  a " + d.record.reading_a.join(" ") +
      "  b " + d.record.reading_b.join(" ");
  }
  if (f.id === 100 && d.login) return "login " + f.payload;
  return f.payload;
}

function hidden(f) {
  // The cloud peer names a 600 after the login's answer a server keep-alive.
  if ($("hide-keepalive").checked && (f.id === 666 || f.name === "server keep-alive")) return true;
  if ($("hide-power").checked && f.id >= 145 && f.id <= 147) return true;
  return false;
}

function frameRow(f, fresh) {
  const tr = document.createElement("tr");
  tr.className = f.dir + (f.problems.length ? " problem" : "") + (fresh ? " fresh" : "");
  tr.dataset.id = String(f.id);
  tr.dataset.dir = f.dir;
  const cells = [stamp(f.t), f.dir === "in" ? "▲" : "▼", String(f.id), f.name,
                 summary(f) + (f.problems.length ? "  [" + f.problems.join("; ") + "]" : "")];
  cells.forEach((text, i) => {
    const td = document.createElement("td");
    td.textContent = text;
    if (i === 4) td.className = "payload";
    tr.appendChild(td);
  });
  return tr;
}

function renderFrames() {
  const body = document.querySelector("#frames tbody");
  body.textContent = "";
  const shown = frames.filter((f) => !hidden(f)).slice(-MAX_ROWS).reverse();
  for (const f of shown) body.appendChild(frameRow(f, false));
}

async function pollFrames() {
  try {
    const res = await getJSON("/api/frames?since=" + lastSeq);
    if (!res.frames.length) return;
    if (res.frames[0].seq <= lastSeq) return;
    const body = document.querySelector("#frames tbody");
    for (const f of res.frames) {
      lastSeq = Math.max(lastSeq, f.seq);
      frames.push(f);
      if (!hidden(f)) body.insertBefore(frameRow(f, true), body.firstChild);
    }
    if (frames.length > 4 * MAX_ROWS) frames = frames.slice(-2 * MAX_ROWS);
    while (body.children.length > MAX_ROWS) body.removeChild(body.lastChild);
  } catch (e) {
    /* the state poll reports the server */
  }
}

// ---- clips

async function pollClips() {
  try {
    const res = await getJSON("/api/clips");
    const key = JSON.stringify(res.clips.map((c) => c.seq));
    if (key === lastClips) return;
    lastClips = key;
    const box = $("clips");
    box.textContent = "";
    if (!res.clips.length) {
      box.innerHTML = '<p class="sub">none received yet</p>';
      return;
    }
    for (const c of res.clips.slice().reverse()) {
      for (const f of c.files) {
        const div = document.createElement("div");
        div.className = "clip";
        const v = document.createElement("video");
        v.controls = true;
        v.preload = "metadata";
        v.src = f.url;
        v.dataset.seq = String(c.seq);
        const info = document.createElement("div");
        const fields = Object.entries(c.fields || {}).map(([k, val]) => k + "=" + val).join(", ");
        info.innerHTML = "<b></b><br><span></span><br><span class='sub'></span><br><a>download</a>";
        info.querySelector("b").textContent = f.filename;
        info.querySelectorAll("span")[0].textContent = f.size + " bytes, " + (f.content_type || "?") + ", at " + stamp(c.t);
        info.querySelectorAll("span")[1].textContent = fields + (c.error ? " — " + c.error : "");
        const a = info.querySelector("a");
        a.href = f.url;
        a.download = f.filename;
        div.append(v, info);
        box.appendChild(div);
      }
    }
  } catch (e) {
    /* the state poll reports the server */
  }
}

// ---- controls

function wire() {
  for (const b of document.querySelectorAll("[data-gpio]")) {
    b.addEventListener("click", async () => {
      await post({do: "gpio", pin: +b.dataset.gpio, value: +b.dataset.value});
      say(b.closest(".row") ? b.textContent + " done" : "done");
      pollState();
    });
  }
  for (const b of document.querySelectorAll("[data-key]")) {
    b.addEventListener("click", async () => {
      await post({do: "key", keys: b.dataset.key, hold_ms: +b.dataset.hold});
      say(b.textContent + " pressed");
    });
  }
  for (const b of document.querySelectorAll("[data-net]")) {
    b.addEventListener("click", async () => {
      say(b.textContent + "...");
      await post({do: "net", action: b.dataset.net});
      say(b.textContent + " done");
      pollState();
    });
  }
  $("climate-form").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    await post({do: "climate", temp_tenths: Math.round(parseFloat($("set-temp").value) * 10),
                humidity: parseInt($("set-humi").value, 10), light_raw: parseInt($("set-light").value, 10)});
    say("climate set");
  });
  $("dht-fail").addEventListener("click", async () => { await post({do: "dht11", fail: true}); say("sensor fails"); });
  $("dht-ok").addEventListener("click", async () => { await post({do: "dht11", fail: false}); say("sensor works"); });
  $("brk-trip").addEventListener("click", async () => {
    await post({do: "breaker", op: "trip", fault: $("brk-fault").value});
    say("breaker tripped");
  });
  $("brk-reset").addEventListener("click", async () => { await post({do: "breaker", op: "reset"}); say("breaker alarm cleared"); });
  $("brk-set").addEventListener("click", async () => {
    await post({do: "breaker", op: "set", values: {voltage: +$("brk-set-voltage").value,
                current: +$("brk-set-current").value, leakage: +$("brk-set-leakage").value}});
    say("breaker readings set");
  });
  $("cloud-drop").addEventListener("click", async () => { await post({do: "drop"}); say("link dropped"); });
  $("hide-keepalive").addEventListener("change", renderFrames);
  $("hide-power").addEventListener("change", renderFrames);
  $("frames-clear").addEventListener("click", () => { frames = []; renderFrames(); });
  for (const b of document.querySelectorAll("#tabs button")) {
    b.addEventListener("click", () => {
      document.querySelector("main").className = "show-" + b.dataset.tab;
      for (const o of document.querySelectorAll("#tabs button")) o.setAttribute("aria-pressed", String(o === b));
      window.scrollTo(0, 0);
    });
  }
}

buildCommands();
wire();
pollState();
pollFrames();
pollClips();
setInterval(pollState, 700);
setInterval(pollOled, 500);
setInterval(pollFrames, 500);
setInterval(pollClips, 3000);
