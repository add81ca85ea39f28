// The page API of the "websocket" family: window.__DESKTOP__.websocket.connect, a
// WebSocket client run by the desktop program.
(function () {
  "use strict";
  const desktop = window.__DESKTOP__;
  if (!desktop) {
    return;
  }
  const invoke = desktop.invoke;

  function newChannel() {
    const bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  }

  function headerPairs(headers) {
    if (!headers) {
      return [];
    }
    if (typeof headers[Symbol.iterator] === "function") {
      return Array.from(headers, ([name, value]) => [String(name), String(value)]);
    }
    return Object.entries(headers).map(([name, value]) => [name, String(value)]);
  }

  function toMessage(message) {
    if (typeof message === "string") {
      return { type: "Text", data: message };
    }
    if (message instanceof ArrayBuffer) {
      return { type: "Binary", data: Array.from(new Uint8Array(message)) };
    }
    if (ArrayBuffer.isView(message)) {
      return {
        type: "Binary",
        data: Array.from(new Uint8Array(message.buffer, message.byteOffset, message.byteLength)),
      };
    }
    if (Array.isArray(message)) {
      return { type: "Binary", data: message };
    }
    return message;
  }

  class DesktopWebSocket {
    constructor(id, hub) {
      this.id = id;
      this._hub = hub;
    }

    // Calls `listener` with every message ({type, data}), the last one of type "Close".
    // Messages that came before the first listener are handed to it first.
    addListener(listener) {
      const hub = this._hub;
      hub.listeners.push(listener);
      const early = hub.early.splice(0);
      for (const message of early) {
        listener(message);
      }
      return () => {
        hub.listeners = hub.listeners.filter((l) => l !== listener);
      };
    }

    // A text, bytes, or a message {type: "Text" | "Binary" | "Ping" | "Pong" | "Close", data}.
    send(message) {
      return invoke("plugin:websocket|send", { id: this.id, message: toMessage(message) });
    }

    disconnect() {
      return this.send({ type: "Close", data: { code: 1000, reason: "Disconnected by client" } });
    }
  }

  async function connect(url, options = {}) {
    const channel = newChannel();
    const hub = { listeners: [], early: [] };
    let unlisten = null;
    // Listen first, so that nothing the peer sends right after the handshake is lost.
    unlisten = await desktop.event.listen("websocket://" + channel, (event) => {
      const message = event.payload;
      if (hub.listeners.length === 0) {
        hub.early.push(message);
      } else {
        for (const listener of hub.listeners.slice()) {
          listener(message);
        }
      }
      if (message && message.type === "Close" && unlisten) {
        unlisten();
      }
    });
    try {
      const id = await invoke("plugin:websocket|connect", {
        url: String(url),
        headers: headerPairs(options.headers),
        channel,
      });
      return new DesktopWebSocket(id, hub);
    } catch (error) {
      unlisten();
      throw error;
    }
  }

  desktop.websocket = Object.freeze({ connect });
})();
