// The shell's own start page, shown until the front end's build is embedded: asks the shell
// for the engine's ready record, connects with its token and shows what hello answers.
const state = document.getElementById("state");

function show(text, failed) {
  state.textContent = text;
  state.className = failed ? "failed" : "";
  document.body.dataset.state = failed ? "failed" : text;
}

async function start() {
  let ready;
  try {
    ready = await window.__TRELVANE__.invoke("service_ready");
  } catch (e) {
    show(String(e), true);
    return;
  }
  show("Connecting");
  const ws = new WebSocket(ready.url + "/?token=" + encodeURIComponent(ready.token));
  ws.onopen = () => ws.send(JSON.stringify({ jsonrpc: "2.0", id: 1, method: "hello", params: {} }));
  ws.onerror = () => show("can't reach " + ready.url, true);
  ws.onmessage = (m) => {
    let reply;
    try {
      reply = JSON.parse(m.data);
    } catch {
      return;
    }
    if (reply.id !== 1) return;
    if (reply.error) {
      show(reply.error.message, true);
      return;
    }
    for (const key of ["service", "protocol", "schema_version"]) document.getElementById(key).textContent = String(reply.result[key]);
    document.getElementById("hello").hidden = false;
    show("Connected");
  };
}

start();
