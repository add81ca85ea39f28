// Uses every call that trovik-desktop.d.ts declares, so that `tsc --noEmit -p types`
// checks the declarations against real use. Not run.

async function example(): Promise<void> {
  const desktop = window.__DESKTOP__;
  if (!desktop) {
    return; // not inside Trovik Desktop
  }

  // The local server's globals.
  if (window.__IS_DESKTOP__ === true && window.__DESKTOP_WS_URL__ && window.__DESKTOP_WS_SECRET__) {
    const secret: string = window.__DESKTOP_WS_SECRET__;
    const httpBase = window.__DESKTOP_WS_URL__.replace(/^ws:/, "http:");
    const main = new WebSocket(window.__DESKTOP_WS_URL__ + "/ws", [secret]);
    main.onmessage = async (message) => {
      const opened = JSON.parse(message.data) as { key: string; data: { clientId: string } };
      if (opened.key !== "opened") {
        return;
      }
      const created = await desktop.http.fetch(httpBase + "/session", {
        method: "POST",
        headers: { authorization: secret, "content-type": "application/json" },
        body: JSON.stringify({ clientId: opened.data.clientId }),
      });
      const { sessionId } = (await created.json()) as { sessionId: string };
      console.log(sessionId);
    };
  }

  // The program's commands.
  const installed: boolean = await desktop.invoke("is_trovik_installed");
  const version: string | null = await desktop.invoke("get_trovik_version");
  await desktop.invoke("install_trovik", { password: "secret" });
  await desktop.invoke("install_trovik_beta", { password: "secret" });
  await desktop.invoke("update_trovik_beta");
  await desktop.invoke("check_for_updates");
  const staging: boolean = await desktop.invoke("get_staging_mode");
  await desktop.invoke("set_staging_mode", { enabled: !staging });
  const distro: string | null = await desktop.invoke("get_wsl_distro");
  await desktop.invoke("set_wsl_distro", { distro: distro ?? "Debian" });
  console.log(installed, version);

  // The shell's own families.
  const name: string = await desktop.invoke("plugin:app|name");
  const appVersion: string = await desktop.invoke("plugin:app|version");
  const shellVersion: string = await desktop.invoke("plugin:app|shell_version");
  const identifier: string = await desktop.invoke("plugin:app|identifier");
  const bundle: "deb" | null = await desktop.invoke("plugin:app|bundle_type");
  await desktop.invoke("plugin:app|register_listener");
  await desktop.invoke("plugin:app|remove_listener");
  console.log(name, appVersion, shellVersion, identifier, bundle);
  await desktop.invoke("plugin:event|emit", { event: "example://ping", payload: { n: 1 } });
  await desktop.invoke("plugin:event|emit_to", { target: "main", event: "example://ping" });
  await desktop.invoke("plugin:event|emit_to", { target: { label: "main" }, event: "example://ping" });

  // Events.
  const unlistenOutput = await desktop.event.listen("install://output", (e) => console.log(e.payload.line));
  const unlistenProgress = await desktop.event.listen("install://progress", (e) =>
    console.log(e.payload.percent, e.payload.stage),
  );
  const unlistenDone = await desktop.event.listen("install://done", (e) => console.log(e.payload.success));
  await desktop.event.listen("update://available", (e) => console.log(e.payload.version));
  await desktop.event.listen("update://progress", (e) => console.log(e.payload.percent));
  await desktop.event.listen("update://ready", (e) => console.log(e.event));
  await desktop.event.listen("updater://download", (e) => console.log(e.payload.eventId, e.payload.event));
  await desktop.event.listen<{ n: number }>("example://ping", (e) => console.log(e.payload.n));
  await desktop.event.emit("example://ping", { n: 2 });
  await Promise.all([unlistenOutput(), unlistenProgress(), unlistenDone()]);

  // OAuth.
  const port: number = await desktop.invoke("plugin:oauth|start", { ports: [8585, 8586] });
  const anyPort: number = await desktop.invoke("plugin:oauth|start");
  await desktop.event.listen("oauth://url", (e) => console.log(new URL(e.payload).searchParams.get("code")));
  await desktop.invoke("plugin:oauth|cancel", { port });
  await desktop.invoke("plugin:oauth|cancel", { port: anyPort });

  // HTTP, opener, process.
  const response = await desktop.http.fetch(new URL("http://localhost:51050/session"), { method: "OPTIONS" });
  console.log(response.status);
  await desktop.opener.openUrl("https://dashboard.trovik.app/help");
  await desktop.opener.openUrl(new URL("mailto:someone@example.org"), "thunderbird");
  await desktop.opener.revealItemInDir("/tmp/trovik.jsonc");

  // The updater.
  const update = await desktop.updater.check();
  if (update && update.available) {
    console.log(update.rid, update.currentVersion, update.version, update.date, update.body, update.rawJson);
    let total: number | null = null;
    let received = 0;
    const onEvent = (e: TrovikDesktop.DownloadEvent) => {
      if (e.event === "Started") total = e.data.contentLength;
      if (e.event === "Progress") received += e.data.chunkLength;
      if (e.event === "Finished") console.log(received, total);
    };
    await update.download(onEvent);
    await update.install();
    await update.downloadAndInstall(onEvent);
    await update.downloadAndInstall();
    const again = new desktop.updater.Update({
      rid: update.rid,
      currentVersion: update.currentVersion,
      version: update.version,
      date: null,
      body: null,
      rawJson: {},
    });
    await again.download();
  }

  // The WebSocket client.
  const ws = await desktop.websocket.connect("wss://example.org/feed", { headers: { "x-token": "abc" } });
  const remove = ws.addListener((message) => {
    if (message.type === "Text") console.log(message.data.length);
    else if (message.type === "Close") console.log(message.data?.code, message.data?.reason);
    else console.log(message.type, message.data.length);
  });
  await ws.send("hello");
  await ws.send(new Uint8Array([1, 2, 3]));
  await ws.send(new ArrayBuffer(4));
  await ws.send([1, 2, 3]);
  await ws.send({ type: "Ping", data: [] });
  await ws.send({ type: "Close", data: { code: 1000, reason: "done" } });
  await ws.disconnect();
  await desktop.websocket.connect("ws://localhost:8080");
  remove();
  console.log(ws.id);

  await desktop.process.restart();
  await desktop.process.exit(3);
  await desktop.process.exit();
}

void example;
