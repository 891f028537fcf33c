// The page's side of the shell's commands: POST to the application's own scheme, a JSON
// object or raw bytes as the body; resolves with the shell's answer or rejects with its failure.
(() => {
  if (window.__TRELVANE__) return;
  const base = "trelvane://localhost/__ipc/";
  async function invoke(name, body, headers) {
    const init = { method: "POST", headers: Object.assign({}, headers || {}) };
    if (body instanceof ArrayBuffer || ArrayBuffer.isView(body) || body instanceof Blob) {
      init.body = body;
      init.headers["Content-Type"] = "application/octet-stream";
    } else {
      init.body = JSON.stringify(body === undefined ? {} : body);
      init.headers["Content-Type"] = "application/json";
    }
    const reply = await fetch(base + encodeURIComponent(name), init);
    const text = await reply.text();
    let value = null;
    try {
      value = text === "" ? null : JSON.parse(text);
    } catch {
      value = text;
    }
    if (reply.ok) return value;
    throw value;
  }
  Object.defineProperty(window, "__TRELVANE__", { value: { invoke } });
})();
