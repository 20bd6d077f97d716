// API reference: renders the gateway's own OpenAPI description, grouped by
// area, with a small form per route that sends a request with the page's
// token. When the gateway cannot give its description (an older gateway, no
// token yet), the copy made on the simulated bench stands in.
"use strict";

const LIVE_DOCUMENT = "/api/openapi.json";
const BENCH_COPY = "openapi.json";
// The login's answer on the board itself: a marker, not a token.
const LOCAL_MARKER = "HOUSE";

const tokenInput = document.getElementById("token");
tokenInput.value = sessionStorage.getItem("token") || "";

function token() {
  const value = tokenInput.value.trim();
  return value === LOCAL_MARKER ? "" : value;
}

function authHeaders() {
  return token() ? { Authorization: "Bearer " + token() } : {};
}

function element(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (name === "text") node.textContent = value;
    else node.setAttribute(name, value);
  }
  node.append(...children);
  return node;
}

// Description text with its `code` spans as code elements.
function richText(tag, text) {
  const node = element(tag);
  text.split("`").forEach((piece, i) => node.append(i % 2 ? element("code", { text: piece }) : piece));
  return node;
}

// The node a local "$ref" points to, followed until it is no reference.
function resolve(doc, node) {
  while (node && typeof node.$ref === "string") {
    node = node.$ref.replace(/^#\//, "").split("/").reduce((at, part) => at && at[part], doc);
  }
  return node;
}

// A schema in a line: {"success": false, "error": string}, string, any JSON...
function schemaText(doc, schema) {
  schema = resolve(doc, schema) || {};
  if ("const" in schema) return JSON.stringify(schema.const);
  if (schema.properties) {
    const members = Object.entries(schema.properties)
      .map(([name, member]) => JSON.stringify(name) + ": " + schemaText(doc, member));
    return "{" + members.join(", ") + "}";
  }
  if (schema.type === "object" && schema.additionalProperties) return "one file field";
  if (schema.contentMediaType) return "file content";
  return schema.type || "any JSON";
}

async function loadDocument() {
  const source = document.getElementById("doc-source");
  let why;
  try {
    const response = await fetch(LIVE_DOCUMENT, { headers: authHeaders() });
    if (response.ok) {
      source.className = "live";
      source.textContent = "The description this gateway gives of itself.";
      return await response.json();
    }
    why = "status " + response.status + (response.status === 401 ? ": log in to see it" : "");
  } catch (error) {
    why = error.message;
  }
  const response = await fetch(BENCH_COPY);
  source.className = "fallback";
  source.textContent = "The gateway could not give its description (" + why +
    "); shown is the simulated bench's copy, which may differ from this board.";
  return response.json();
}

function operationsByArea(doc) {
  const areas = new Map((doc.tags || []).map((tag) => [tag.name, []]));
  for (const [path, item] of Object.entries(doc.paths || {})) {
    for (const [method, op] of Object.entries(item)) {
      const area = (op.tags && op.tags[0]) || "other";
      if (!areas.has(area)) areas.set(area, []);
      areas.get(area).push({ path, method: method.toUpperCase(), op });
    }
  }
  return areas;
}

function needsToken(op) {
  return Array.isArray(op.security) && op.security.length > 0;
}

function parameterTable(doc, op) {
  const parameters = (op.parameters || []).map((p) => resolve(doc, p));
  if (parameters.length === 0) return element("p", { text: "No parameters." });
  const table = element("table", { class: "parameters" },
    element("tr", {}, ...["Name", "In", "Required", "Type"].map((t) => element("th", { text: t }))));
  for (const p of parameters) {
    const type = (p.schema && p.schema.type) || "string";
    const daemonType = p["x-daemon-type"] && p["x-daemon-type"] !== type
      ? " (daemon: " + p["x-daemon-type"] + ")" : "";
    table.append(element("tr", {},
      element("td", {}, element("code", { text: p.name })),
      element("td", { text: p.in }),
      element("td", { text: p.required ? "yes" : "no" }),
      element("td", { text: type + daemonType })));
  }
  return table;
}

function responseList(doc, op) {
  const list = element("ul", { class: "responses" });
  for (const [status, response] of Object.entries(op.responses || {})) {
    const r = resolve(doc, response);
    const media = Object.entries(r.content || {})[0];
    const shape = media ? " " + media[0] + (media[0] === "application/json"
      ? " " + schemaText(doc, media[1].schema) : "") : "";
    list.append(element("li", {}, element("code", { text: status }), " " + r.description + shape));
  }
  return list;
}

function bodyMediaType(op) {
  return op.requestBody ? Object.keys(op.requestBody.content)[0] : "";
}

// A starting body for a JSON request: its members with empty values.
function exampleBody(doc, op) {
  const schema = resolve(doc, op.requestBody.content["application/json"].schema) || {};
  const example = {};
  for (const [name, member] of Object.entries(schema.properties || {})) {
    example[name] = resolve(doc, member).type === "object" ? {} : "";
  }
  return JSON.stringify(example);
}

function tryItForm(doc, path, method, op) {
  const form = element("form", { class: "try-it" });
  for (const p of (op.parameters || []).map((q) => resolve(doc, q))) {
    form.append(element("label", {}, p.name + " ",
      element("input", { name: p.name, "data-in": p.in, autocomplete: "off" })));
  }
  const mediaType = bodyMediaType(op);
  if (mediaType === "application/json") {
    form.append(element("textarea", { name: "body", "aria-label": "JSON body" }));
    form.elements.body.value = exampleBody(doc, op);
  } else if (mediaType === "multipart/form-data") {
    form.append(element("label", {}, "file ", element("input", { name: "file", type: "file" })),
      element("label", {}, "field name ", element("input", { name: "field", autocomplete: "off" })));
  }
  const status = element("span", { class: "answer-status" });
  const answer = element("pre", { class: "answer", hidden: "" });
  form.append(element("button", { type: "submit", class: "send", text: "Send " + method }),
    " ", status, answer);
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    send(form, path, method, mediaType).then(async (response) => {
      status.textContent = response.status + " " + response.statusText;
      answer.textContent = await response.text();
      answer.hidden = false;
    }, (error) => {
      status.textContent = error.message;
    });
  });
  return form;
}

function send(form, path, method, mediaType) {
  const headers = authHeaders();
  const query = new URLSearchParams();
  let target = path;
  for (const input of form.querySelectorAll("input[data-in]")) {
    const value = input.value;
    if (input.dataset.in === "path") target = target.replace("{" + input.name + "}", encodeURIComponent(value));
    else if (input.dataset.in === "header" && value) headers[input.name] = value;
    else if (input.dataset.in === "query" && value) query.append(input.name, value);
  }
  const request = { method, headers };
  if (mediaType === "application/json") {
    request.body = form.elements.body.value;
  } else if (mediaType === "multipart/form-data") {
    const body = new FormData();
    const file = form.elements.file.files[0];
    if (file) body.append(form.elements.field.value || file.name, file, file.name);
    request.body = body;
  }
  const search = query.toString();
  return fetch(target + (search ? "?" + search : ""), request);
}

function renderOperation(doc, { path, method, op }) {
  const title = element("h3", {}, element("code", { text: method + " " + path }));
  title.append(needsToken(op)
    ? element("span", { class: "badge token", text: "token" })
    : element("span", { class: "badge", text: "open" }));
  if (op["x-unavailable"]) title.append(element("span", { class: "badge unavailable", text: "unavailable" }));
  const section = element("section", { class: "operation", id: "op-" + op.operationId }, title);
  if (op["x-daemon-command"]) {
    section.append(element("p", {}, "Daemon command ", element("code", { text: op["x-daemon-command"] })));
  }
  if (op.description) section.append(richText("p", op.description));
  section.append(parameterTable(doc, op));
  if (op.requestBody) {
    const media = bodyMediaType(op);
    section.append(element("p", {}, "Body: " + media + " ",
      element("code", { text: schemaText(doc, op.requestBody.content[media].schema) })));
  }
  section.append(responseList(doc, op), tryItForm(doc, path, method, op));
  return section;
}

function render(doc) {
  const nav = document.getElementById("areas");
  const main = document.getElementById("reference");
  nav.replaceChildren();
  main.replaceChildren();
  const descriptions = new Map((doc.tags || []).map((tag) => [tag.name, tag.description]));
  for (const [area, operations] of operationsByArea(doc)) {
    if (operations.length === 0) continue;
    nav.append(element("a", { href: "#area-" + area, text: area }));
    const heading = element("h2", { id: "area-" + area, text: area });
    main.append(heading, richText("p", descriptions.get(area) || ""));
    for (const operation of operations) main.append(renderOperation(doc, operation));
  }
}

async function refresh() {
  render(await loadDocument());
}

document.getElementById("token-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const state = document.getElementById("login-state");
  const serial = document.getElementById("serial").value;
  if (serial) {
    const response = await fetch("/api/login", { method: "POST", body: JSON.stringify({ auth: serial }) });
    const answer = await response.json().catch(() => ({}));
    if (!answer.success) {
      state.textContent = answer.error || "login refused";
      return;
    }
    tokenInput.value = answer.token;
  }
  sessionStorage.setItem("token", tokenInput.value.trim());
  state.textContent = "token set";
  refresh();
});

refresh();
