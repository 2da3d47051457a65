#pragma once

// The web application: one page that routes on the URL fragment ("#/link-mac", "#/", "#/<job>").
// Everything it shows goes through textContent, so nothing from the server or the address is
// ever read as markup.
inline constexpr const char* webPage = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tavelko</title>
<style>
  body { font: 15px/1.5 system-ui, sans-serif; margin: 0; color: #1d1d1f; background: #fafafa; }
  header { padding: 12px 24px; background: #0b8457; color: white; display: flex; gap: 16px; }
  header a { color: white; font-weight: 600; text-decoration: none; }
  main { max-width: 720px; margin: 24px auto; padding: 0 24px; }
  button { font: inherit; padding: 8px 20px; border: 0; border-radius: 6px; background: #0b8457;
           color: white; cursor: pointer; }
  button:disabled { opacity: .5; }
  table { border-collapse: collapse; width: 100%; }
  td, th { text-align: left; padding: 6px 8px; border-bottom: 1px solid #ddd; vertical-align: top; }
  .muted { color: #777; }
  .error { color: #b00020; }
</style>
</head>
<body>
<header><a href="#/">Tavelko</a><span id="account" class="muted"></span></header>
<main id="main"></main>
<script>
"use strict";
const main = document.getElementById("main");

function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}

async function request(path, options) {
  const reply = await fetch(path, options);
  const body = await reply.json().catch(() => ({}));
  if (!reply.ok)
    throw new Error(typeof body.detail === "string" ? body.detail
                                                    : "Server error (" + reply.status + ")");
  return body;
}

function clock(seconds) {
  if (typeof seconds !== "number" || seconds < 0) return "unknown";
  const s = Math.floor(seconds), h = Math.floor(s / 3600), m = Math.floor(s / 60) % 60;
  const pad = (n) => String(n).padStart(2, "0");
  return h > 0 ? h + ":" + pad(m) + ":" + pad(s % 60) : pad(Math.floor(s / 60)) + ":" + pad(s % 60);
}

function when(ms) { return ms ? new Date(ms).toLocaleString() : "unknown"; }

function linkPage() {
  main.append(el("h1", "Connect this computer"),
              el("p", "Link Tavelko on this computer to your account. " +
                      "Your recordings will upload to it."));
  const button = el("button", "Connect");
  const status = el("p", "", "muted");
  button.addEventListener("click", async () => {
    button.disabled = true;
    status.className = "muted";
    status.textContent = "Connecting…";
    try {
      const reply = await request("/api/devices/code", { method: "POST" });
      if (typeof reply.code !== "string") throw new Error("The server didn't return a code");
      status.textContent = "Opening Tavelko… You can close this page afterwards.";
      window.location.href = "tavelko-helper://link?code=" + encodeURIComponent(reply.code);
    } catch (e) {
      status.className = "error";
      status.textContent = e.message;
    } finally {
      button.disabled = false;
    }
  });
  main.append(button, status);
}

async function listPage() {
  main.append(el("h1", "Recordings"));
  const { jobs } = await request("/web/jobs");
  if (!jobs.length) { main.append(el("p", "No recordings yet.", "muted")); return; }
  const table = el("table");
  const head = table.insertRow();
  for (const t of ["Name", "Received", "Duration", "Status"]) head.append(el("th", t));
  for (const job of jobs) {
    const row = table.insertRow();
    const link = el("a", job.name || job.id);
    link.href = "#/" + encodeURIComponent(job.id);
    row.insertCell().append(link);
    row.insertCell().textContent = when(job.received_ms);
    row.insertCell().textContent = clock(job.seconds);
    row.insertCell().textContent = job.status;
  }
  main.append(table);
}

async function jobPage(id) {
  const job = await request("/web/jobs/" + encodeURIComponent(id));
  main.append(el("h1", job.name || "Untitled recording"));
  const started = /^-?\d+$/.test(job.started) ? when(Number(job.started) * 1000)
                                               : (job.started || "not sent");
  const rows = [
    ["Status", job.status],
    ["Started", started],
    ["Received", when(job.received_ms)],
    ["Duration", clock(job.seconds)],
    ["Channels", job.channels || "unknown"],
    ["Tracks", job.tracks || "not sent"],
    ["Language", job.language],
    ["Size", job.size + " bytes"],
  ];
  if (job.error) rows.push(["Error", job.error]);
  for (const [key, value] of Object.entries(job.fields || {})) rows.push([key, value]);
  const table = el("table");
  for (const [key, value] of rows) {
    const row = table.insertRow();
    row.append(el("th", key));
    row.insertCell().textContent = String(value);
  }
  main.append(table);
}

async function route() {
  main.replaceChildren();
  let path = location.hash.replace(/^#\/?/, "");
  try { path = decodeURIComponent(path); } catch (e) { /* shown as typed */ }
  try {
    if (path === "link-mac") linkPage();
    else if (path === "") await listPage();
    else await jobPage(path);
  } catch (e) {
    main.append(el("p", e.message, "error"));
  }
}

request("/web/account").then((a) => { document.getElementById("account").textContent = a.email; },
                                () => {});
window.addEventListener("hashchange", route);
route();
</script>
</body>
</html>
)HTML";
