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
    api("/api/adc/lastreading").then((a) => renderReading(document.getElementById("adc-reading"), a))
      .catch(() => {});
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
