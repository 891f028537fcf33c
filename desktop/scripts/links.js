// Links meant for a new window (target _blank, or Control or Shift held) to a web, mail or
// phone address open in the system's handler instead of the web view, unless the page's own
// handler cancelled the click.
(() => {
  window.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.target instanceof Element ? e.target.closest("a[href]") : null;
    if (!a) return;
    if (!(a.target === "_blank" || e.ctrlKey || e.shiftKey)) return;
    let url;
    try {
      url = new URL(a.href, document.baseURI);
    } catch {
      return;
    }
    if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
    e.preventDefault();
    window.__TRELVANE__.invoke("plugin:opener|open_url", { url: url.href }).catch((err) => console.error(err));
  });
})();
