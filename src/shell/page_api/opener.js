// The page API of the "opener" family: window.__DESKTOP__.opener, and the hand-over of
// links that would open a new window to the desktop's default application.
(function () {
  "use strict";
  const desktop = window.__DESKTOP__;
  if (!desktop) {
    return;
  }
  const invoke = desktop.invoke;

  function openUrl(url, openWith) {
    const args = { url: String(url) };
    if (openWith !== undefined && openWith !== null) {
      args.with = String(openWith);
    }
    return invoke("plugin:opener|open_url", args);
  }

  desktop.opener = Object.freeze({
    openUrl,
    revealItemInDir(path) {
      return invoke("plugin:opener|reveal_item_in_dir", { path: String(path) });
    },
  });

  const SCHEMES = ["http:", "https:", "mailto:", "tel:"];

  function linkOf(event) {
    const path = typeof event.composedPath === "function" ? event.composedPath() : [event.target];
    for (const node of path) {
      const tag = node && typeof node.tagName === "string" ? node.tagName.toUpperCase() : "";
      if (tag === "A" || tag === "AREA") {
        return node;
      }
    }
    return null;
  }

  function takenOver(event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) {
      return null;
    }
    const link = linkOf(event);
    if (!link || typeof link.href !== "string" || link.href === "") {
      return null;
    }
    const newWindow = String(link.target || "").toLowerCase() === "_blank";
    if (!newWindow && !event.ctrlKey && !event.shiftKey) {
      return null;
    }
    let url;
    try {
      url = new URL(link.href);
    } catch (_) {
      return null;
    }
    return SCHEMES.includes(url.protocol) ? link.href : null;
  }

  // On the window in the bubbling phase, so that the page's own handlers have run and
  // a click they cancelled stays theirs.
  window.addEventListener("click", (event) => {
    const url = takenOver(event);
    if (url === null) {
      return;
    }
    event.preventDefault();
    openUrl(url).catch((error) => console.error("opening " + url + " failed:", error));
  });
})();
