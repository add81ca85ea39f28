// The page API of the "http" family: window.__DESKTOP__.http.fetch, the web's fetch
// carried out by the desktop program (within the URLs its capability table admits).
(function () {
  "use strict";
  const desktop = window.__DESKTOP__;
  if (!desktop) {
    return;
  }
  const invoke = desktop.invoke;
  // Statuses whose responses have no body by definition.
  const NULL_BODY = [101, 103, 204, 205, 304];

  function toBase64(bytes) {
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }

  function fromBase64(text) {
    const raw = atob(text);
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) {
      bytes[i] = raw.charCodeAt(i);
    }
    return bytes;
  }

  async function readPiece(rid) {
    return invoke("plugin:http|fetch_read_body", { rid });
  }

  async function fetch(input, init) {
    const request = new Request(input, init);
    const buffer = await request.arrayBuffer();
    const rid = await invoke("plugin:http|fetch", {
      method: request.method,
      url: request.url,
      headers: Array.from(request.headers),
      data: buffer.byteLength > 0 ? toBase64(new Uint8Array(buffer)) : null,
    });
    const head = await invoke("plugin:http|fetch_send", { rid });
    let body = null;
    if (NULL_BODY.includes(head.status)) {
      // Nothing to read, but the request ends only once its end has been read.
      readPiece(head.rid).catch(() => {});
    } else {
      body = new ReadableStream({
        async pull(controller) {
          try {
            const piece = await readPiece(head.rid);
            if (piece.end) {
              controller.close();
            } else {
              controller.enqueue(fromBase64(piece.data));
            }
          } catch (error) {
            controller.error(error);
          }
        },
      });
    }
    const response = new Response(body, {
      status: head.status,
      statusText: head.statusText,
      headers: head.headers,
    });
    Object.defineProperty(response, "url", { value: head.url });
    return response;
  }

  desktop.http = Object.freeze({ fetch });
})();
