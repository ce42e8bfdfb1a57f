/*
 * Serves two self-contained HTML pages held as constants in the program, so a page request reads
 * no file and no node state. Each handler passes its constant to one helper that wraps it in a 200
 * response. Live data moves later, in the browser: the page's script fetches JSON from the node's
 * routes, fills elements it looks up by id, and repeats on a timer. An element id or JSON member
 * name changed on one side therefore has to change on the other.
 */
#include "api/operator_pages.h"

namespace kovra::api {

// A raw string, so the '\n' in the script reaches the browser as two characters; a real line break
// there would cut the JavaScript string and stop the script. refresh() shows the status before it
// asks for the logs, so a failed log fetch still leaves the new status on screen. toggle() reads
// the switch again at the click, as the text shown may be seconds old: participation_enabled true
// posts {"enabled":false}, and refresh() then shows the result at once.
const std::string_view kNodeUiPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Kovra Node UI</title>
<style>
:root{color-scheme:dark}
body{margin:0;padding:24px;background:#101a26;color:#e8f2ff;font-family:"IBM Plex Sans","Segoe UI",sans-serif}
.card{background:#162536;border:1px solid #264a6e;border-radius:12px;padding:16px;margin:0 0 16px}
h2{margin:0 0 8px;font-size:18px}
pre{margin:0;white-space:pre-wrap;word-break:break-word;max-height:300px;overflow:auto}
button{background:#2aa7df;color:#021019;border:0;border-radius:8px;padding:10px 16px;font:inherit;font-weight:600;cursor:pointer}
</style>
</head>
<body>
<h1>Kovra Node Control</h1>
<div class="card"><h2>Status</h2><pre id="status">loading...</pre></div>
<div class="card"><button id="toggle">Toggle Participation</button></div>
<div class="card"><h2>Logs</h2><pre id="logs">loading...</pre></div>
<script>
const statusBox = document.getElementById('status');
const logsBox = document.getElementById('logs');
async function getJson(path) {
  return (await fetch(path)).json();
}
async function refresh() {
  const status = await getJson('/node/status');
  statusBox.textContent = JSON.stringify(status, null, 2);
  const logs = await getJson('/node/logs');
  logsBox.textContent = (logs.logs || []).join('\n');
}
async function toggle() {
  const status = await getJson('/node/status');
  await fetch('/node/toggle-participation', {
    method: 'POST',
    headers: {'Content-Type': 'application/json'},
    body: JSON.stringify({enabled: !status.participation_enabled})
  });
  await refresh();
}
// A failed fetch leaves the blocks as they were.
const quietly = (run) => () => run().catch(() => {});
document.getElementById('toggle').addEventListener('click', quietly(toggle));
quietly(refresh)();
setInterval(quietly(refresh), 4000);
</script>
</body>
</html>
)html";

// refresh() parses the whole summary before it touches the page, and replaceChildren swaps out the
// old cards and rows, so a node no longer listed disappears in the next round. row() cuts the key
// by code points, since Array.from never splits a surrogate pair: a 64-character key shows its
// first 16 characters and three dots, and a shorter key gets the dots too. Only a healthy member
// that is exactly true counts; a missing one or the text "true" shows as unhealthy.
const std::string_view kDashboardPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Kovra Operations Dashboard</title>
<style>
:root{color-scheme:dark}
body{margin:0;min-height:100vh;background:radial-gradient(circle at top,#163149,#09121a 70%) #09121a;color:#d9e9f7;font-family:"IBM Plex Sans","Segoe UI",sans-serif}
main{max-width:1080px;margin:0 auto;padding:24px}
h1{color:#44d2ff}
.grid{display:grid;grid-template-columns:repeat(auto-fill,minmax(220px,1fr));gap:16px}
.card{background:linear-gradient(160deg,#173147,#132534) #132534;border:1px solid #295170;border-radius:14px;padding:16px}
.label{font-size:12px;text-transform:uppercase;letter-spacing:.08em;color:#8fb2cf}
.value{font-size:28px;font-weight:600;margin-top:6px}
table{width:100%;border-collapse:collapse;margin-top:24px}
th,td{text-align:left;padding:8px 10px;border-bottom:1px solid #26465f}
th{color:#8fb2cf;font-weight:600}
.healthy{color:#4ae596}
.unhealthy{color:#ffbe55}
</style>
</head>
<body>
<main>
<h1>Kovra Operations Dashboard</h1>
<section class="grid" id="cards"></section>
<table>
<thead><tr><th>Node</th><th>Role</th><th>Queue</th><th>Latency</th><th>Uptime</th><th>Status</th></tr></thead>
<tbody id="nodes"></tbody>
</table>
</main>
<script>
// Values arrive from registered nodes; they only ever become text.
function textElement(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  e.textContent = String(text);
  return e;
}
function card(label, value) {
  const c = textElement('div', 'card', '');
  c.append(textElement('div', 'label', label), textElement('div', 'value', value));
  return c;
}
function row(n) {
  const key = Array.from(String(n.node_pubkey)).slice(0, 16).join('') + '...';
  const tr = document.createElement('tr');
  tr.append(textElement('td', '', key), textElement('td', '', n.role), textElement('td', '', n.queue_depth),
            textElement('td', '', n.node_latency_ms + ' ms'), textElement('td', '', n.uptime_seconds + 's'),
            n.healthy === true ? textElement('td', 'healthy', 'healthy') : textElement('td', 'unhealthy', 'unhealthy'));
  return tr;
}
async function refresh() {
  const s = await (await fetch('/metrics/summary', {cache: 'no-store'})).json();
  document.getElementById('cards').replaceChildren(
    card('Active nodes', s.active_nodes), card('Healthy nodes', s.healthy_nodes),
    card('Average latency', s.average_latency_ms + ' ms'), card('P95 latency', s.p95_latency_ms + ' ms'),
    card('Queue depth', s.queue_depth), card('Identity status', s.node_identity_status));
  document.getElementById('nodes').replaceChildren(...(s.nodes || []).map(row));
}
// A failed fetch leaves the page as it was.
const quietRefresh = () => refresh().catch(() => {});
quietRefresh();
setInterval(quietRefresh, 5000);
</script>
</body>
</html>
)html";

namespace {

// The 11 is Beast's number for HTTP/1.1. The text is copied into the body, so the response owns
// its bytes and the shared constant stays as it is.
http::Response page(std::string_view text) {
  http::Response res(http::bhttp::status::ok, 11);
  res.set(http::bhttp::field::content_type, "text/html; charset=utf-8");
  res.body() = std::string(text);
  return res;
}

}  // namespace

// Awaits nothing and leaves both parameters unnamed, so the reply depends on neither the request
// nor the node's state and needs no lock.
boost::asio::awaitable<http::Reply> node_ui_handler(const AppState&, http::Request&) {
  co_return page(kNodeUiPage);
}

boost::asio::awaitable<http::Reply> dashboard_handler(const AppState&, http::Request&) {
  co_return page(kDashboardPage);
}

}  // namespace kovra::api
