// The page API of the "process" family: window.__DESKTOP__.process.
(function () {
  "use strict";
  const desktop = window.__DESKTOP__;
  if (!desktop) {
    return;
  }
  desktop.process = Object.freeze({
    // Ends the program with the given exit status.
    exit(code = 0) {
      return desktop.invoke("plugin:process|exit", { code });
    },
    // Starts the program anew (after an update: its new version), then ends this one.
    restart() {
      return desktop.invoke("plugin:process|restart", {});
    },
  });
})();
