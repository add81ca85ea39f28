'use strict';
// Reference peer for the streaming benchmark: the same routes, sockets and frames as
// the desktop program's local server, built on node-pty and ws, so that the benchmark
// client can drive both the same way. Only what the benchmark uses is here: the main
// socket, session creation, the session socket, command start (terminal only) and
// resize.
//
// Usage: BENCH_SECRET=... node server.js PORT

const http = require('node:http');
const crypto = require('node:crypto');
const { WebSocketServer } = require('ws');
const pty = require('@lydell/node-pty');

const port = Number(process.argv[2]);
const secret = process.env.BENCH_SECRET || '';
if (!Number.isInteger(port) || port <= 0 || port > 65535 || secret === '') {
  process.stderr.write('usage: BENCH_SECRET=... node server.js PORT\n');
  process.exit(2);
}

// Same framing rule as ours: one binary frame holds at most this many bytes.
const MAX_FRAME = 4096;
const startedAt = new Date().toISOString().replace('Z', '+00:00');
const mainConns = new Map(); // client id -> ws
const sessions = new Map(); // session id -> { clientId, ws, term }

function answer(res, status, body, type) {
  const headers = body === undefined ? {} : { 'content-type': type || 'text/plain; charset=utf-8' };
  res.writeHead(status, headers);
  res.end(body);
}

function readJson(req, res, then) {
  const chunks = [];
  let size = 0;
  req.on('data', (c) => {
    size += c.length;
    if (size <= 2 * 1024 * 1024) chunks.push(c);
  });
  req.on('end', () => {
    if (size > 2 * 1024 * 1024) return answer(res, 413, 'body too large');
    let value;
    try {
      value = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    } catch {
      return answer(res, 400, 'invalid JSON');
    }
    then(value);
  });
}

function sendFinish(clientWs, sessionId, success) {
  if (!clientWs || clientWs.readyState !== clientWs.OPEN) return;
  clientWs.send(JSON.stringify({ data: {}, key: `finish:${sessionId}`, success }));
}

function sessionSend(session, data, binary) {
  const ws = session.ws;
  if (ws && ws.readyState === ws.OPEN) ws.send(data, { binary });
}

function startTerminal(sessionId, session, clientWs) {
  const shell = process.env.SHELL || '/bin/zsh';
  const env = { ...process.env, TERM: 'xterm-color', FORCE_COLOR: '1', PROMPT_EOL_MARK: '' };
  const term = pty.spawn(shell, ['-l'], {
    name: 'xterm-color',
    cols: 80,
    rows: 24,
    cwd: process.env.HOME || process.cwd(),
    env,
    encoding: null,
  });
  session.term = term;
  term.onData((chunk) => {
    for (let at = 0; at < chunk.length; at += MAX_FRAME) {
      sessionSend(session, chunk.subarray(at, at + MAX_FRAME), true);
    }
  });
  term.onExit(({ exitCode, signal }) => {
    const code = exitCode === 0 && !signal ? 0 : 1;
    sessionSend(session, `\x1b[34mSession ended exit code ${code}\x1b[0m`, false);
    setTimeout(() => {
      if (session.ws && session.ws.readyState === session.ws.OPEN) session.ws.close();
      sendFinish(clientWs, sessionId, code === 0);
    }, 100);
  });
}

const server = http.createServer((req, res) => {
  if (req.method === 'OPTIONS') return answer(res, 200, '');
  if (req.headers.authorization !== secret) return answer(res, 401);
  const path = req.url.split('?')[0];
  if (req.method === 'POST' && path === '/session') {
    return readJson(req, res, (body) => {
      const clientId = Array.isArray(body) ? body[0] : body && body.clientId;
      if (typeof clientId !== 'string') return answer(res, 422, 'bad body');
      if (!mainConns.has(clientId)) return answer(res, 400, 'Invalid connection id');
      const sessionId = crypto.randomUUID();
      sessions.set(sessionId, { clientId, ws: null, term: null });
      answer(res, 200, JSON.stringify({ sessionId }), 'application/json');
    });
  }
  let m = /^\/([^/]+)\/([^/]+)\/start$/.exec(path);
  if (req.method === 'POST' && m) {
    const [command, sessionId] = [decodeURIComponent(m[1]), decodeURIComponent(m[2])];
    return readJson(req, res, () => {
      const session = sessions.get(sessionId);
      if (!session) return answer(res, 404, 'Session not found');
      const clientWs = mainConns.get(session.clientId);
      if (!clientWs) return answer(res, 400, 'Client not connected');
      if (command !== 'terminal') return answer(res, 500, `unsupported command '${command}'`);
      startTerminal(sessionId, session, clientWs);
      answer(res, 204);
    });
  }
  m = /^\/resize\/([^/]+)$/.exec(path);
  if (req.method === 'POST' && m) {
    return readJson(req, res, (body) => {
      const session = sessions.get(decodeURIComponent(m[1]));
      if (!session) return answer(res, 404, 'Session not found');
      const [cols, rows] = Array.isArray(body) ? body : [body.cols, body.rows];
      if (session.term) session.term.resize(cols, rows);
      answer(res, 204);
    });
  }
  answer(res, 404);
});

const wss = new WebSocketServer({ noServer: true, handleProtocols: () => secret });

server.on('upgrade', (req, socket, head) => {
  const path = req.url.split('?')[0];
  const refuse = (status, text) => {
    socket.end(`HTTP/1.1 ${status} ${text}\r\ncontent-length: ${text.length}\r\n\r\n${text}`);
  };
  if (req.headers['sec-websocket-protocol'] !== secret) return refuse(401, 'Unauthorized');
  if (path === '/ws') {
    return wss.handleUpgrade(req, socket, head, (ws) => {
      const clientId = crypto.randomUUID();
      mainConns.set(clientId, ws);
      ws.on('close', () => mainConns.delete(clientId));
      setTimeout(() => {
        ws.send(JSON.stringify({ data: { clientId, startTimestamp: startedAt }, key: 'opened' }));
      }, 50);
    });
  }
  const m = /^\/ws\/session\/([^/]+)$/.exec(path);
  const session = m && sessions.get(decodeURIComponent(m[1]));
  if (!session) return refuse(404, 'Session not found');
  wss.handleUpgrade(req, socket, head, (ws) => {
    session.ws = ws;
    ws.on('message', (data) => {
      if (session.term) session.term.write(data);
    });
    ws.on('close', () => {
      if (session.ws === ws) session.ws = null;
    });
  });
});

server.listen(port, 'localhost', () => {
  process.stdout.write(`peer listening on localhost:${port}\n`);
});
