// A bare JSON-RPC socket for Node (the fixtures and the contract suite): calls by id,
// notifications to listeners, and a wait for one event.
import WebSocket from "ws";

// `options` go to the socket (a display's page sends its Origin, for one).
/** @param {string} url @param {import("ws").ClientOptions} [options] */
export function rpcSocket(url, options) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, options);
    let id = 0;
    const pending = new Map();
    const listeners = new Set();
    ws.on("message", (data, binary) => {
      if (binary) return;
      let m;
      try {
        m = JSON.parse(data.toString());
      } catch {
        return;
      }
      if (m && "id" in m) {
        const p = pending.get(m.id);
        if (!p) return;
        pending.delete(m.id);
        if (m.error) p.reject(Object.assign(new Error(m.error.message), { code: m.error.code }));
        else p.resolve(m.result);
      } else if (m && typeof m.method === "string") {
        for (const l of [...listeners]) l(m);
      }
    });
    ws.on("close", () => {
      for (const p of pending.values()) p.reject(new Error("the service closed the connection"));
      pending.clear();
    });
    ws.once("error", reject);
    ws.once("unexpected-response", (_req, res) => reject(Object.assign(new Error("HTTP " + res.statusCode), { status: res.statusCode })));
    ws.once("open", () => {
      const api = {
        call(method, params = {}) {
          return new Promise((res, rej) => {
            const n = ++id;
            pending.set(n, { resolve: res, reject: rej });
            ws.send(JSON.stringify({ jsonrpc: "2.0", id: n, method, params }));
          });
        },
        onNotification(cb) {
          listeners.add(cb);
          return () => listeners.delete(cb);
        },
        waitFor(method, ms) {
          return new Promise((res, rej) => {
            const t = setTimeout(() => {
              listeners.delete(l);
              rej(new Error("no " + method + " within " + ms + " ms"));
            }, ms);
            const l = (m) => {
              if (m.method !== method) return;
              clearTimeout(t);
              listeners.delete(l);
              res(m.params);
            };
            listeners.add(l);
          });
        },
        close() {
          ws.close();
        },
        ws,
      };
      resolve(api);
    });
  });
}
