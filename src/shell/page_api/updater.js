// The page API of the "updater" family: window.__DESKTOP__.updater.
//   const update = await window.__DESKTOP__.updater.check();   // null when up to date
//   await update.downloadAndInstall((e) => { /* e.event: Started | Progress | Finished */ });
(function () {
  'use strict';
  const desktop = window.__DESKTOP__;
  if (!desktop) {
    return;
  }

  // Every web view hears the download events; the id keeps each call's own apart.
  function freshEventId() {
    const bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  }

  async function withProgress(onEvent, call) {
    const eventId = freshEventId();
    let unlisten = null;
    if (typeof onEvent === 'function') {
      unlisten = await desktop.event.listen('updater://download', ({ payload }) => {
        if (payload && payload.eventId === eventId) {
          onEvent({ event: payload.event, data: payload.data });
        }
      });
    }
    try {
      return await call(eventId);
    } finally {
      if (unlisten) {
        unlisten();
      }
    }
  }

  class Update {
    constructor(details) {
      this.available = true;
      this.rid = details.rid;
      this.currentVersion = details.currentVersion;
      this.version = details.version;
      this.date = details.date;
      this.body = details.body;
      this.rawJson = details.rawJson;
    }

    download(onEvent) {
      return withProgress(onEvent, (eventId) =>
        desktop.invoke('plugin:updater|download', { rid: this.rid, eventId }));
    }

    install() {
      return desktop.invoke('plugin:updater|install', { rid: this.rid });
    }

    downloadAndInstall(onEvent) {
      return withProgress(onEvent, (eventId) =>
        desktop.invoke('plugin:updater|download_and_install', { rid: this.rid, eventId }));
    }
  }

  async function check() {
    const details = await desktop.invoke('plugin:updater|check', {});
    return details ? new Update(details) : null;
  }

  Object.defineProperty(desktop, 'updater', {
    value: Object.freeze({ check, Update }),
    enumerable: true,
  });
})();
