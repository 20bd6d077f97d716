// CAN view: the board's CAN interfaces live, through the bridge's WebSocket
// transport on this page's own host (JSON messages). Frames are aggregated as
// they arrive; the tables and the trace are drawn a few times a second, so a
// busy bus costs the page a fixed drawing rate, not one update per frame.
"use strict";

(() => {
  const params = new URLSearchParams(location.search);
  const BRIDGE_PORT = params.get("canport") || "23637";
  const DRAW_MS = 250;          // drawing rate of tables, trace and health
  const QUIET_MS = 2000;        // a row fades once its identifier is quiet this long
  const TRACE_LINES = 200;
  const RETRY_MS = [1000, 2000, 5000];
  const CAN_EFF_FLAG = 0x80000000;

  const $ = (id) => document.getElementById(id);
  const view = $("can");
  if (!view) return;

  const state = {
    ws: null, prefix: 0, nextId: 1, features: [], interfaces: [], current: "",
    buses: new Map(),     // ifName -> { rows: Map, errors, health }
    trace: [], paused: false, filter: null, dirty: true, retries: 0,
    pending: new Map(),   // requestID -> { what, element }
  };

  function bus(name) {
    if (!state.buses.has(name)) state.buses.set(name, { rows: new Map(), frames: 0, errors: 0, health: null, state: null });
    return state.buses.get(name);
  }

  // ---- the connection ----

  function url() {
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    return `${scheme}//${location.hostname.includes(":") && !location.hostname.startsWith("[") ? `[${location.hostname}]` : location.hostname}:${BRIDGE_PORT}/`;
  }

  function setStatus(text, bad) {
    const status = $("can-status");
    status.textContent = text;
    status.classList.toggle("error", !!bad);
  }

  function connect() {
    setStatus("connecting to the bridge…");
    const ws = new WebSocket(url());
    state.ws = ws;
    ws.onopen = () => {
      state.retries = 0;
      send({ requestType: "INFO", listFeatures: true }, "info", null, true);
    };
    ws.onmessage = (event) => {
      let message;
      try { message = JSON.parse(event.data); } catch (e) { return; }
      if (message.response) onResponse(message.response);
    };
    ws.onclose = (event) => {
      if (state.ws !== ws) return;
      state.ws = null;
      const wait = RETRY_MS[Math.min(state.retries++, RETRY_MS.length - 1)];
      setStatus(`The bridge is not reachable at ${url()}` +
        (event.code && event.code !== 1006 ? ` (closed: ${event.code})` : "") +
        `; retrying in ${wait / 1000} s.`, true);
      setTimeout(connect, wait);
    };
  }

  // Sends one request; its answer is matched by request id. INFO goes first
  // with id 0 (the session's prefix is not known before its answer).
  function send(request, what, element, noId) {
    if (!state.ws || state.ws.readyState !== WebSocket.OPEN) {
      if (element) showResult(element, "not connected", true);
      return;
    }
    if (!noId) {
      request.requestID = state.prefix | state.nextId;
      state.nextId = state.nextId >= 0xFFFF ? 1 : state.nextId + 1;
      state.pending.set(request.requestID, { what, element });
    }
    state.ws.send(JSON.stringify({ request }));
  }

  function showResult(element, text, bad) {
    if (!element) return;
    element.textContent = text;
    element.classList.toggle("error", !!bad);
  }

  function onResponse(response) {
    const type = response.responseType || "ACK";
    switch (type) {
      case "INFO": return onInfo(response.velkorInfo || {});
      case "CAN_RX": return onFrame(response);
      case "CAN_TX": case "CAN_TX_ERR": return onConfirmation(response, type);
      case "CAN_IF_CONNECTED": case "CAN_IF_DISCONNECTED":
        addTrace(response.ifName, null, type === "CAN_IF_CONNECTED" ? "interface connected" : "interface disconnected");
        return;
      case "HEALTH": case "CAN_STATE": return onHealth(response, type);
      default: return onAnswer(response, type);
    }
  }

  function onInfo(info) {
    state.prefix = info.sessionPrefix || 0;
    state.features = info.features || [];
    state.interfaces = info.interfaces || [];
    setStatus(`connected to the bridge ${info.version || ""} at ${url()}`);
    const select = $("can-if");
    const sendIf = $("can-send-if");
    select.replaceChildren();
    sendIf.replaceChildren();
    for (const name of state.interfaces) {
      select.append(new Option(name, name));
      sendIf.append(new Option(name, name));
      const options = { receiveTimes: true };
      if (state.features.includes("error-frames")) options.errorFrames = true;
      send({ requestType: "NOTIFY_START", ifName: name, notifyOptions: options }, "subscribe");
      if (hasHealth()) send({ requestType: "HEALTH_START", ifName: name, healthIntervalMs: 1000 }, "health");
    }
    if (!state.interfaces.includes(state.current)) state.current = state.interfaces[0] || "";
    select.value = state.current;
    sendIf.value = state.current;
    state.dirty = true;
  }

  function hasHealth() { return state.features.includes("bus-health"); }

  function onAnswer(response, type) {
    const pending = state.pending.get(response.responseID);
    if (!pending) {
      if (type === "ERR") setStatus(`bridge: ${response.description || "error"}`, true);
      return;
    }
    if (type === "ACK") {
      showResult(pending.element, "accepted, waiting for its confirmation…");
      return;  // the confirmation follows
    }
    state.pending.delete(response.responseID);
    if (type === "ERR") showResult(pending.element, `refused: ${response.description || "error"}`, true);
    else if (type === "SUCCESS") showResult(pending.element, pending.what === "periodic-stop" ? "periodic frame stopped" : pending.what === "periodic-start" ? "periodic frame running" : "done");
  }

  function onConfirmation(response, type) {
    const pending = state.pending.get(response.responseID);
    if (pending) {
      state.pending.delete(response.responseID);
      showResult(pending.element, type === "CAN_TX"
        ? `sent: ${notation(response.canFrame || {})} on ${response.ifName}`
        : `failed: ${errnoText(Number(response.description))}`, type !== "CAN_TX");
    }
    addTrace(response.ifName, response.canFrame || {}, type === "CAN_TX" ? "sent" : "send failed", response.rxTimestampNs);
  }

  // ---- frames ----

  function bytesOf(base64) {
    if (!base64) return new Uint8Array(0);
    const text = atob(base64);
    const out = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i);
    return out;
  }

  function hex(n, width) { return n.toString(16).toUpperCase().padStart(width, "0"); }

  function idText(frame) { return frame.isEFFFRAME ? hex(frame.canID || 0, 8) : hex(frame.canID || 0, 3); }

  function dataText(bytes) { return Array.from(bytes, (b) => hex(b, 2)).join(" "); }

  // candump's notation: 123#0102, 123##1 for FD (flags nibble), 123#R for RTR.
  function notation(frame) {
    const data = dataText(bytesOf(frame.data)).replaceAll(" ", "");
    if (frame.isRTRFRAME) return `${idText(frame)}#R`;
    if (frame.isCanFD) return `${idText(frame)}##${(frame.isCanFDBRS ? 1 : 0) | (frame.isCanFDESI ? 2 : 0)}${data}`;
    return `${idText(frame)}#${data}`;
  }

  function onFrame(response) {
    const frame = response.canFrame || {};
    const b = bus(response.ifName);
    if (frame.isERRFRAME) {
      b.errors++;
      addTrace(response.ifName, frame, errorText(frame), response.rxTimestampNs);
      return;
    }
    b.frames++;
    const key = (frame.isEFFFRAME ? "x" : "s") + (frame.canID || 0);
    const now = performance.now();
    const bytes = bytesOf(frame.data);
    let row = b.rows.get(key);
    if (!row) {
      row = { frame, count: 0, lastNs: null, n: 0, mean: 0, m2: 0, data: bytes, changed: new Uint8Array(bytes.length), seen: now };
      b.rows.set(key, row);
    }
    row.count++;
    row.seen = now;
    if (response.rxTimestampNs) {
      const t = BigInt(response.rxTimestampNs);
      if (row.lastNs !== null) {
        // Welford's running mean and variance of the periods, in µs.
        const period = Number(t - row.lastNs) / 1000;
        row.n++;
        const delta = period - row.mean;
        row.mean += delta / row.n;
        row.m2 += delta * (period - row.mean);
      }
      row.lastNs = t;
    }
    const changed = new Uint8Array(bytes.length);
    for (let i = 0; i < bytes.length; i++) changed[i] = i >= row.data.length || row.data[i] !== bytes[i] ? 1 : 0;
    if (row.count > 1) row.changed = changed;
    row.data = bytes;
    row.frame = frame;
    addTrace(response.ifName, frame, "", response.rxTimestampNs);
  }

  function addTrace(ifName, frame, note, timeNs) {
    if (state.paused) return;
    if (state.filter && frame && !state.filter.has(frame.canID || 0)) return;
    state.trace.push({ ifName, frame, note, timeNs });
    if (state.trace.length > TRACE_LINES * 2) state.trace.splice(0, state.trace.length - TRACE_LINES);
    state.dirty = true;
  }

  // ---- error frames (linux/can/error.h) in words ----

  const ERROR_CLASSES = [
    [0x001, "transmit timeout"], [0x002, "arbitration lost"], [0x004, "controller problem"],
    [0x008, "protocol violation"], [0x010, "transceiver status"], [0x020, "no acknowledgement"],
    [0x040, "bus off"], [0x080, "bus error"], [0x100, "controller restarted"], [0x200, "error counters"],
  ];
  const CONTROLLER = [
    [0x01, "receive buffer overflow"], [0x02, "transmit buffer overflow"], [0x04, "receive error warning"],
    [0x08, "transmit error warning"], [0x10, "receive error passive"], [0x20, "transmit error passive"],
    [0x40, "back to error active"],
  ];

  function errorText(frame) {
    const bytes = bytesOf(frame.data);
    const words = ERROR_CLASSES.filter(([bit]) => (frame.canID || 0) & bit).map(([, w]) => w);
    if (((frame.canID || 0) & 0x004) && bytes.length > 1) {
      const ctrl = CONTROLLER.filter(([bit]) => bytes[1] & bit).map(([, w]) => w);
      if (ctrl.length) words.push(`(${ctrl.join(", ")})`);
    }
    if (bytes.length >= 8 && ((frame.canID || 0) & 0x200)) words.push(`tx errors ${bytes[6]}, rx errors ${bytes[7]}`);
    return "error frame: " + (words.join(", ") || "no class");
  }

  function errnoText(code) {
    const names = { 105: "no buffer space (queue full)", 100: "network down", 110: "timed out (no echo from the bus)", 22: "invalid frame", 19: "no such device" };
    return names[code] ? `${names[code]} (${code})` : `error ${code}`;
  }

  // ---- health ----

  function onHealth(response, type) {
    const b = bus(response.ifName);
    b.health = Object.assign({}, b.health, response.busHealth || {});
    if (type === "CAN_STATE") addTrace(response.ifName, null, `state: ${stateText((response.busHealth || {}).state)}`);
    state.dirty = true;
  }

  function stateText(s) { return s ? s.toLowerCase().replaceAll("_", " ") : "–"; }

  function drawHealth() {
    const panel = $("can-health");
    if (!hasHealth()) {
      panel.innerHTML = "";
      const p = document.createElement("p");
      p.className = "missing";
      p.textContent = "This bridge does not report the bus health (no \"bus-health\" feature): " +
        "controller state, error counters, bus load and drops are not available here.";
      panel.append(p);
      return;
    }
    const h = (bus(state.current).health) || {};
    const entries = [
      // A state the driver does not report (vcan) is absent, not error-active.
      ["state", h.state !== undefined ? stateText(h.state) : "–"],
      ["tx / rx error counters", h.txErrorCounter !== undefined ? `${h.txErrorCounter} / ${h.rxErrorCounter ?? "–"}` : "–"],
      ["bus load", h.busLoadPpm !== undefined ? `${(h.busLoadPpm / 10000).toFixed(1)} %` : "–"],
      ["bit rate", h.bitrate !== undefined ? `${h.bitrate} bit/s` : "–"],
      ["dropped by the bridge's socket", h.bridgeDrops ?? "0"],
      ["dropped by the interface", h.linkStats ? `${h.linkStats.rxDropped ?? 0} rx, ${h.linkStats.txDropped ?? 0} tx` : "–"],
    ];
    const list = document.createElement("dl");
    list.className = "reading";
    for (const [k, v] of entries) {
      const dt = document.createElement("dt"); dt.textContent = k;
      const dd = document.createElement("dd"); dd.textContent = v; dd.dataset.key = k;
      list.append(dt, dd);
    }
    panel.replaceChildren(list);
  }

  // ---- drawing ----

  function periodText(row) {
    if (row.n === 0) return ["–", "–"];
    const jitter = row.n > 1 ? Math.sqrt(row.m2 / (row.n - 1)) : 0;
    const fmt = (us) => us >= 1000 ? `${(us / 1000).toFixed(2)} ms` : `${us.toFixed(0)} µs`;
    return [fmt(row.mean), fmt(jitter)];
  }

  function drawTable() {
    const b = bus(state.current);
    const body = $("can-table").tBodies[0];
    const rows = Array.from(b.rows.values()).sort((p, q) =>
      (p.frame.isEFFFRAME ? 1 : 0) - (q.frame.isEFFFRAME ? 1 : 0) || (p.frame.canID || 0) - (q.frame.canID || 0));
    const now = performance.now();
    const out = [];
    for (const row of rows) {
      const tr = document.createElement("tr");
      tr.dataset.id = idText(row.frame);
      if (now - row.seen > QUIET_MS) tr.className = "quiet";
      const [period, jitter] = periodText(row);
      const kind = (row.frame.isEFFFRAME ? "ext" : "std") + (row.frame.isCanFD ? " FD" : "") +
        (row.frame.isCanFDBRS ? " BRS" : "") + (row.frame.isRTRFRAME ? " RTR" : "");
      for (const [text, cls] of [[idText(row.frame), "id"], [kind, ""], [String(row.count), "num count"], [period, "num period"], [jitter, "num"]]) {
        const td = document.createElement("td");
        td.textContent = text;
        if (cls) td.className = cls;
        tr.append(td);
      }
      const data = document.createElement("td");
      data.className = "data";
      row.data.forEach((byte, i) => {
        const span = document.createElement("span");
        span.textContent = hex(byte, 2);
        if (row.changed[i]) span.className = "changed";
        data.append(span, " ");
      });
      tr.append(data);
      out.push(tr);
    }
    body.replaceChildren(...out);
    $("can-counts").textContent = `${b.frames} frames, ${b.rows.size} identifiers, ${b.errors} error frames`;
  }

  function drawTrace() {
    const lines = state.trace.filter((t) => t.ifName === state.current).slice(-TRACE_LINES);
    $("can-trace").textContent = lines.map((t) => {
      const time = t.timeNs ? (Number(BigInt(t.timeNs) / 1000n) / 1e6).toFixed(6) : "".padStart(17);
      const frame = t.frame ? `${idText(t.frame).padStart(8)}  [${bytesOf(t.frame.data).length}]  ${dataText(bytesOf(t.frame.data))}` : "";
      return `(${time}) ${t.ifName}  ${frame}${t.note ? "  " + t.note : ""}`;
    }).reverse().join("\n");
  }

  function draw() {
    if (!state.current) return;
    drawTable();
    if (state.dirty) drawTrace();
    drawHealth();
    state.dirty = false;
  }

  // ---- the controls ----

  function frameFromForm() {
    const id = parseInt($("can-send-id").value, 16);
    const ext = $("can-send-ext").checked, rtr = $("can-send-rtr").checked;
    const fd = $("can-send-fd").checked, brs = $("can-send-brs").checked;
    const hexData = $("can-send-data").value.replace(/[\s.:]/g, "");
    if (!Number.isFinite(id) || id < 0 || id > (ext ? 0x1FFFFFFF : 0x7FF)) throw new Error("identifier out of range");
    if (!/^([0-9a-fA-F]{2})*$/.test(hexData)) throw new Error("data: pairs of hex digits");
    const bytes = hexData.match(/../g) || [];
    if (bytes.length > (fd ? 64 : 8)) throw new Error(`data: at most ${fd ? 64 : 8} bytes`);
    const frame = { canID: id };
    if (ext) frame.isEFFFRAME = true;
    if (rtr && !fd) frame.isRTRFRAME = true;
    if (fd) frame.isCanFD = true;
    if (fd && brs) frame.isCanFDBRS = true;
    if (bytes.length) frame.data = btoa(String.fromCharCode(...bytes.map((x) => parseInt(x, 16))));
    return frame;
  }

  function withFrame(action) {
    const result = $("can-send-result");
    try {
      action(frameFromForm(), $("can-send-if").value, result);
    } catch (e) {
      showResult(result, e.message, true);
    }
  }

  $("can-send-form").addEventListener("submit", (event) => {
    event.preventDefault();
    withFrame((canFrame, ifName, result) => {
      showResult(result, "sending…");
      send({ requestType: "CAN_TX", ifName, canFrame }, "send", result);
    });
  });
  $("can-periodic-start").addEventListener("click", () => withFrame((canFrame, ifName, result) => {
    const ms = Number($("can-periodic-ms").value);
    if (!(ms >= 1)) return showResult(result, "period: at least 1 ms", true);
    send({ requestType: "PERIODIC_START", ifName, canFrame, periodic: { periodUs: Math.round(ms * 1000) } }, "periodic-start", result);
  }));
  $("can-periodic-stop").addEventListener("click", () => withFrame((canFrame, ifName, result) => {
    send({ requestType: "PERIODIC_STOP", ifName, canFrame }, "periodic-stop", result);
  }));
  $("can-if").addEventListener("change", (e) => { state.current = e.target.value; state.dirty = true; draw(); });
  $("can-pause").addEventListener("click", (e) => {
    state.paused = !state.paused;
    e.target.textContent = state.paused ? "Resume" : "Pause";
  });
  $("can-filter").addEventListener("input", (e) => {
    const ids = e.target.value.split(/[\s,]+/).filter(Boolean).map((x) => parseInt(x, 16)).filter(Number.isFinite);
    state.filter = ids.length ? new Set(ids) : null;
    state.dirty = true;
  });
  $("can-clear").addEventListener("click", () => {
    bus(state.current).rows.clear();
    state.trace = [];
    state.dirty = true;
    draw();
  });

  setInterval(draw, DRAW_MS);
  connect();
})();
