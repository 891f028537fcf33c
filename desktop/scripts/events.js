// App events from the shell: it calls emit(name, payload) in every page; listen registers with
// the shell (which checks the page's grant) and calls the handler with {event, payload}.
(() => {
  const api = window.__TRELVANE__;
  if (!api || api.listen) return;
  const handlers = new Map();
  let next = 1;
  api.listen = async (event, handler) => {
    await api.invoke("plugin:event|listen", { event });
    const id = next++;
    handlers.set(id, { event, handler });
    return async () => {
      if (!handlers.delete(id)) return;
      await api.invoke("plugin:event|unlisten", { event, id });
    };
  };
  api.emit = (event, payload) => {
    for (const h of Array.from(handlers.values())) {
      if (h.event !== event) continue;
      try {
        h.handler({ event, payload });
      } catch (e) {
        console.error(e);
      }
    }
  };
})();
