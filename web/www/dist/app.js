// Demo front-end: logs in when the page is not on the board itself, then shows
// live readings through the API and lets the user set the power supply.
"use strict";

const state = { token: sessionStorage.getItem("token") || "" };

function api(path, options = {}) {
  const headers = Object.assign({}, options.headers);
  // On the board itself the gateway answers the login with the local marker,
  // which is no token: local calls need none.
  if (state.token && state.token !== "HOUSE") headers["Authorization"] = "Bearer " + state.token;
  return fetch(path, Object.assign({}, options, { headers })).then(async (response) => {
    const text = await response.text();
    let body = null;
    try { body = text ? JSON.parse(text) : null; } catch (e) { body = { raw: text }; }
    if (response.status === 401) showLogin();
    if (!response.ok) throw new Error((body && body.error) || response.statusText);
    return body;
  });
}

function query(params) {
  return Object.entries(params)
    .map(([k, v]) => encodeURIComponent(k) + "=" + encodeURIComponent(v))
    .join("&");
}

// Renders the members of a daemon answer as a definition list; nested values as JSON.
function renderReading(list, answer) {
  const entries = Object.entries(answer || {}).filter(([k]) => k !== "success");
  const values = entries.length === 1 && typeof entries[0][1] === "object" && entries[0][1] !== null
    ? Object.entries(entries[0][1]) : entries;
  list.replaceChildren();
  for (const [key, value] of values) {
    const dt = document.createElement("dt");
    dt.textContent = key;
    const dd = document.createElement("dd");
    dd.dataset.key = key;
    dd.textContent = typeof value === "number" ? String(Math.round(value * 1000) / 1000)
      : typeof value === "object" ? JSON.stringify(value) : String(value);
    list.append(dt, dd);
  }
}

// ADC panel: the latest readings as a table, and those of the last minute as
// a chart drawn in plain SVG (no chart library to ship or keep in step).
const CHART_WINDOW_MS = 60_000;
const CHART_COLORS = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#17becf"];
const CHART_BOX = { width: 640, height: 260, left: 48, right: 12, top: 10, bottom: 28 };
const SVG_NS = "http://www.w3.org/2000/svg";
// channel number -> { name, unit, points: [[timestamp ms, value]...] }, oldest first
const adcSeries = new Map();
let adcLatest = 0;  // the daemon's timestamp of the newest reading: the chart's "now"

function formatValue(value) {
  return typeof value === "number" ? String(Math.round(value * 1000) / 1000) : String(value);
}

function renderAdc(answer) {
  const error = document.getElementById("adc-error");
  if (!answer || !Array.isArray(answer.readings)) {
    error.textContent = (answer && answer.error) || "no readings in the daemon's answer";
    return;
  }
  error.textContent = "";
  const rows = answer.readings.map((r) => {
    const row = document.createElement("tr");
    row.dataset.channel = r.channel;
    for (const [text, cls] of [[r.channel, ""], [r.name, ""],
      [formatValue(r.value) + (r.unit ? " " + r.unit : ""), "num"]]) {
      const cell = document.createElement("td");
      cell.textContent = text;
      if (cls) cell.className = cls;
      row.append(cell);
    }
    return row;
  });
  document.querySelector("#adc-table tbody").replaceChildren(...rows);
  const time = document.getElementById("adc-time");
  if (Number.isFinite(answer.timestamp)) {
    const when = new Date(answer.timestamp);
    time.dateTime = when.toISOString();
    time.textContent = when.toLocaleString();
  }
  recordAdc(answer);
  drawChart();
}

function recordAdc(answer) {
  const t = answer.timestamp;
  if (!Number.isFinite(t) || t <= adcLatest) return;  // a repeated answer adds nothing
  adcLatest = t;
  for (const r of answer.readings) {
    if (typeof r.value !== "number") continue;
    if (!adcSeries.has(r.channel)) adcSeries.set(r.channel, { name: r.name, unit: r.unit, points: [] });
    adcSeries.get(r.channel).points.push([t, r.value]);
  }
  for (const series of adcSeries.values()) {
    const keep = series.points.findIndex(([pt]) => pt >= t - CHART_WINDOW_MS);
    series.points.splice(0, keep < 0 ? series.points.length : keep);
  }
}

function svg(tag, attributes, text) {
  const element = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attributes)) element.setAttribute(k, v);
  if (text !== undefined) element.textContent = text;
  return element;
}

// Up to five round values covering [low, high].
function ticks(low, high) {
  const raw = (high - low) / 4;
  const magnitude = 10 ** Math.floor(Math.log10(raw));
  const step = [1, 2, 5, 10].map((m) => m * magnitude).find((s) => s >= raw);
  const out = [];
  for (let v = Math.ceil(low / step) * step; v <= high + step / 1e6; v += step) out.push(v);
  return out;
}

function drawChart() {
  const box = CHART_BOX;
  const chart = document.getElementById("adc-chart");
  const values = [...adcSeries.values()].flatMap((s) => s.points.map(([, v]) => v));
  if (!values.length) return;
  let low = Math.min(...values), high = Math.max(...values);
  const pad = Math.max((high - low) * 0.08, 0.05);
  low -= pad; high += pad;
  const start = adcLatest - CHART_WINDOW_MS;
  const x = (t) => box.left + (t - start) / CHART_WINDOW_MS * (box.width - box.left - box.right);
  const y = (v) => box.top + (high - v) / (high - low) * (box.height - box.top - box.bottom);

  const parts = [];
  for (const v of ticks(low, high)) {
    parts.push(svg("line", { class: "grid", x1: box.left, x2: box.width - box.right, y1: y(v), y2: y(v) }));
    parts.push(svg("text", { class: "axis", x: box.left - 6, y: y(v) + 4, "text-anchor": "end" },
      formatValue(Number(v.toPrecision(6)))));
  }
  for (let s = 0; s <= 60; s += 10) {
    parts.push(svg("text", { class: "axis", x: x(start + s * 1000), y: box.height - 8, "text-anchor": "middle" },
      s === 60 ? "now" : `−${60 - s} s`));
  }
  const legend = [];
  [...adcSeries.entries()].sort(([a], [b]) => a - b).forEach(([channel, series], i) => {
    const color = CHART_COLORS[i % CHART_COLORS.length];
    parts.push(svg("polyline", {
      class: "series", stroke: color, "data-channel": channel,
      points: series.points.map(([t, v]) => `${x(t).toFixed(1)},${y(v).toFixed(1)}`).join(" "),
    }));
    const item = document.createElement("span");
    item.style.setProperty("--color", color);
    item.textContent = series.name + (series.unit ? ` (${series.unit})` : "");
    legend.push(item);
  });
  chart.dataset.latest = adcLatest;
  chart.replaceChildren(...parts);
  document.getElementById("adc-legend").replaceChildren(...legend);
}

function setSession(text) { document.getElementById("session-state").textContent = text; }

function showLogin() {
  document.getElementById("panels").hidden = true;
  document.getElementById("login").hidden = false;
  setSession("not logged in");
  stopPolling();
}

function showPanels() {
  document.getElementById("login").hidden = true;
  document.getElementById("panels").hidden = false;
  setSession(state.token === "HOUSE" ? "on the board" : "logged in");
  startPolling();
}

let pollTimer = null;
function startPolling() {
  if (pollTimer) return;
  const poll = () => {
    api("/api/adc/lastreading").then(renderAdc)
      .catch((e) => { document.getElementById("adc-error").textContent = e.message; });
    api("/api/psu/info").then((a) => renderReading(document.getElementById("psu-info"), a))
      .catch(() => {});
  };
  poll();
  pollTimer = setInterval(poll, 1000);
}
function stopPolling() { clearInterval(pollTimer); pollTimer = null; }

async function login(serial) {
  const answer = await fetch("/api/login", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ auth: serial }),
  }).then((r) => r.json());
  if (!answer.success) throw new Error(answer.error || "login refused");
  state.token = answer.token;
  sessionStorage.setItem("token", state.token);
}

async function start() {
  // A stored token that is still valid saves logging in again.
  if (state.token && state.token !== "HOUSE") {
    const valid = await fetch("/api/istokenvalid", { headers: { Authorization: "Bearer " + state.token } });
    if (valid.ok) return showPanels();
  }
  try {
    await login("");  // answered with the local marker on the board itself
    showPanels();
  } catch (e) {
    showLogin();
  }
}

document.getElementById("login-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const error = document.getElementById("login-error");
  error.textContent = "";
  try {
    await login(document.getElementById("login-serial").value);
    showPanels();
  } catch (e) {
    error.textContent = e.message;
  }
});

document.getElementById("psu-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const status = document.getElementById("psu-status");
  const voltage = document.getElementById("psu-voltage").value;
  const current = document.getElementById("psu-current").value;
  const output = document.getElementById("psu-output").checked;
  status.textContent = "applying…";
  try {
    await api("/api/psu/set/voltage?" + query({ voltage }));
    if (current !== "") await api("/api/psu/set/current?" + query({ current }));
    await api("/api/psu/onoff?" + query({ state: output }));
    renderReading(document.getElementById("psu-info"), await api("/api/psu/info"));
    status.textContent = "applied";
  } catch (e) {
    status.textContent = "failed: " + e.message;
  }
});

start();
