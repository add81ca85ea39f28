// TypeScript declarations of the Trovik Desktop page API: window.__DESKTOP__ and the
// three globals of the local server. docs/page-api.md describes every call.

declare namespace TrovikDesktop {
  type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

  /** What a listener receives. */
  interface Event<T> {
    event: string;
    payload: T;
  }
  type UnlistenFn = () => Promise<void>;

  type DownloadEvent =
    | { event: "Started"; data: { contentLength: number | null } }
    | { event: "Progress"; data: { chunkLength: number } }
    | { event: "Finished"; data: Record<string, never> };

  type WebSocketMessage =
    | { type: "Text"; data: string }
    | { type: "Binary" | "Ping" | "Pong"; data: number[] }
    | { type: "Close"; data: { code: number; reason: string } | null };

  /** The events the program sends, by name. */
  interface EventPayloads {
    "install://output": { line: string };
    "install://progress": { percent: number; stage: string };
    "install://done": { success: boolean };
    "update://available": { version: string };
    "update://progress": { percent: number };
    "update://ready": Record<string, never>;
    "updater://download": DownloadEvent & { eventId: Json };
    /** The full URL of the first request that reached the OAuth listener. */
    "oauth://url": string;
  }

  /** Commands called without arguments, with their answers. */
  interface CommandsWithoutArgs {
    is_trovik_installed: boolean;
    get_trovik_version: string | null;
    update_trovik_beta: null;
    check_for_updates: null;
    get_staging_mode: boolean;
    get_wsl_distro: string | null;
    "plugin:app|name": string;
    "plugin:app|version": string;
    "plugin:app|shell_version": string;
    "plugin:app|identifier": string;
    /** "deb" when the program runs as installed from its Debian package. */
    "plugin:app|bundle_type": "deb" | null;
    "plugin:app|register_listener": null;
    "plugin:app|remove_listener": null;
    /** Listens on 127.0.0.1 on any free port; answers the port. */
    "plugin:oauth|start": number;
  }

  /** Commands with arguments: [arguments, answer]. */
  interface CommandsWithArgs {
    install_trovik: [{ password: string }, null];
    install_trovik_beta: [{ password: string }, null];
    set_staging_mode: [{ enabled: boolean }, null];
    set_wsl_distro: [{ distro: string }, null];
    "plugin:event|emit": [{ event: string; payload?: unknown }, null];
    "plugin:event|emit_to": [
      { target: string | { label: string }; event: string; payload?: unknown },
      null,
    ];
    /** Listens on the first free port of `ports` (any free port when none is). */
    "plugin:oauth|start": [{ ports?: number[] }, number];
    "plugin:oauth|cancel": [{ port: number }, null];
  }

  interface EventApi {
    listen<K extends keyof EventPayloads>(
      event: K,
      handler: (event: Event<EventPayloads[K]>) => void,
    ): Promise<UnlistenFn>;
    listen<T = unknown>(event: string, handler: (event: Event<T>) => void): Promise<UnlistenFn>;
    /** Sends the event to every listening page. */
    emit(event: string, payload?: unknown): Promise<null>;
  }

  interface Update {
    readonly available: true;
    readonly rid: number;
    readonly currentVersion: string;
    readonly version: string;
    /** RFC 3339 text, or null. */
    readonly date: string | null;
    /** The release notes, or null. */
    readonly body: string | null;
    readonly rawJson: Json;
    /** Downloads and verifies the package, kept for install(). */
    download(onEvent?: (event: DownloadEvent) => void): Promise<null>;
    install(): Promise<null>;
    downloadAndInstall(onEvent?: (event: DownloadEvent) => void): Promise<null>;
  }

  interface UpdateDetails {
    rid: number;
    currentVersion: string;
    version: string;
    date: string | null;
    body: string | null;
    rawJson: Json;
  }

  interface DesktopWebSocket {
    readonly id: number;
    /** Every message in order, the last one "Close"; returns the removal. */
    addListener(listener: (message: WebSocketMessage) => void): () => void;
    send(message: string | ArrayBuffer | ArrayBufferView | number[] | WebSocketMessage): Promise<null>;
    /** Sends Close {code: 1000, reason: "Disconnected by client"}. */
    disconnect(): Promise<null>;
  }

  interface Api {
    /** Rejects with a text, such as "Command {command} not allowed by ACL". */
    invoke<K extends keyof CommandsWithoutArgs>(
      command: K,
      args?: Record<string, never>,
    ): Promise<CommandsWithoutArgs[K]>;
    invoke<K extends keyof CommandsWithArgs>(
      command: K,
      args: CommandsWithArgs[K][0],
    ): Promise<CommandsWithArgs[K][1]>;
    readonly event: EventApi;
    readonly http: {
      /** The web's fetch, sent by the program; only the local server's ports are reachable. */
      fetch(input: RequestInfo | URL, init?: RequestInit): Promise<Response>;
    };
    readonly opener: {
      /** mailto:, tel:, http:// and https:// URLs only; `openWith` is refused. */
      openUrl(url: string | URL, openWith?: string): Promise<null>;
      revealItemInDir(path: string): Promise<null>;
    };
    readonly process: {
      exit(code?: number): Promise<null>;
      restart(): Promise<null>;
    };
    readonly updater: {
      /** null when the running version is the newest. */
      check(): Promise<Update | null>;
      readonly Update: new (details: UpdateDetails) => Update;
    };
    readonly websocket: {
      connect(url: string, options?: { headers?: HeadersInit }): Promise<DesktopWebSocket>;
    };
  }
}

interface Window {
  /** In window "main", in top-level documents of the origins that have grants. */
  readonly __DESKTOP__?: TrovikDesktop.Api;
  /** The local server's globals, only on the dashboard origins in window "main". */
  readonly __IS_DESKTOP__?: true;
  /** The per-launch secret: the `authorization` header and the WebSocket subprotocol. */
  readonly __DESKTOP_WS_SECRET__?: string;
  /** "ws://localhost:{port}"; HTTP requests go to the same host and port. */
  readonly __DESKTOP_WS_URL__?: string;
}
