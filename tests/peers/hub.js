#!/usr/bin/env node
// A stand-in for the hub on loopback: the enrolment endpoint, the bridge WebSocket
// endpoint, and a small control API through which tests, the demo and the benchmark
// send jobs and frames, drop connections and collect what the bridge sent.
//
//   node hub.js [--port N] [--install-token T]... [--tls-cert F --tls-key F] [--stdin-lifeline]
//
// Prints one JSON line on stdout once listening:
//   {"port":N,"base_url":"http://127.0.0.1:N","ws_url":"ws://127.0.0.1:N/ws/bridge"}
//
// Control API (JSON in and out, loopback only):
//   GET  /control/state
//   GET  /control/connections?min=N&authed=1&timeout=MS   wait for connections
//   GET  /control/frames?kind=K&min=N&conn=C&timeout=MS    wait for inbound frames
//   GET  /control/responses?min=N&timeout=MS[&ids=1]       wait for job responses (ids=1: only their job_uuids)
//   POST /control/config    {auth, reason, accept_any_token, drop_on_connect, bridge_id, org_id, activation}
//   POST /control/jobs      {jobs:[{type, params, job_uuid, doctor_id, fill:{key, bytes}}], conn}
//                           fill: params[key] becomes a string of that many "A"s, made here
//   POST /control/send      {frame:{...}} | {raw:"text"} | {binary:"text"}, optional conn
//   POST /control/drop      {conn}   end the TCP connection without a close frame
//   POST /control/close     {conn, code, reason}   send a close frame
//   POST /control/close-hold {conn, code}   send a close frame, then read nothing more and keep
//                           the TCP connection open (the bridge must end it itself)
//   POST /control/pause     {conn}   stop reading the connection (its frames wait in the socket)
//   POST /control/resume    {conn}   read it again
//   POST /control/bench     {type, params, inflight, count, warmup}  closed-loop job round trips
//   POST /control/echo-bench {type, params, inflight, count, warmup}  the same job frames, round trips
//                           to an echo client on /ws/echo that sends each frame back
//   POST /control/mixed     {burst:{type, params, count}, paced:{type, params, count, every_ms}}
//                           the burst's jobs at once and, from the same moment, the paced jobs
//                           one every every_ms; round trips of the paced jobs and the time to
//                           the last answer of each group (paced alone: burst count 0)
//   POST /control/reset     forget recorded frames and responses
'use strict';

const http = require('http');
const https = require('https');
const fs = require('fs');
const crypto = require('crypto');
const { EventEmitter } = require('events');
const { WebSocketServer } = require('ws');

function parseArgs(argv) {
  const opts = { port: 0, host: '127.0.0.1', installTokens: [], tlsCert: '', tlsKey: '', stdinLifeline: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => argv[++i];
    if (a === '--port') opts.port = Number(next());
    else if (a === '--install-token') opts.installTokens.push(next());
    else if (a === '--tls-cert') opts.tlsCert = next();
    else if (a === '--tls-key') opts.tlsKey = next();
    else if (a === '--stdin-lifeline') opts.stdinLifeline = true;
    else throw new Error(`unknown argument ${a}`);
  }
  if (opts.installTokens.length === 0) opts.installTokens.push('inst-demo-token');
  return opts;
}

const opts = parseArgs(process.argv.slice(2));
const started = process.hrtime.bigint();
const now = () => Number(process.hrtime.bigint() - started) / 1e6; // ms since start

const config = {
  auth: 'ok', // ok | error | revoke | silent
  reason: 'invalid token',
  accept_any_token: false,
  drop_on_connect: false,
  bridge_id: 7,
  org_id: 3,
  activation: {},
};
const apiTokens = new Set();
const changed = new EventEmitter();
changed.setMaxListeners(0);

let nextConn = 1;
const conns = new Map(); // id -> {id, ws, open, authed, opened_at, closed_at, path}
let frames = []; // {conn, at, kind, raw, binary}
let responses = []; // parsed job.response frames
let bench = null; // the running closed-loop measurement

function latestConn(path, authedOnly) {
  let best = null;
  for (const c of conns.values()) {
    if (c.open && c.path === path && (!authedOnly || c.authed)) best = c;
  }
  return best;
}

function pickConn(id) {
  if (id !== undefined && id !== null) {
    const c = conns.get(Number(id));
    return c && c.open ? c : null;
  }
  return latestConn('/ws/bridge', true) || latestConn('/ws/bridge', false);
}

function onBridgeFrame(c, data, isBinary) {
  const raw = data.toString('utf8');
  let msg = null;
  try {
    msg = JSON.parse(raw);
  } catch (e) {
    msg = null;
  }
  const kind = msg && typeof msg === 'object' ? msg.kind : undefined;
  frames.push({ conn: c.id, at: now(), kind: kind === undefined ? null : kind, raw, binary: isBinary });
  if (kind === 'auth') {
    const known = config.accept_any_token || apiTokens.has(msg.token);
    if (config.auth === 'ok' && known) {
      c.authed = true;
      c.ws.send(JSON.stringify({ kind: 'auth.ok', bridge_id: config.bridge_id, org_id: config.org_id }));
    } else if (config.auth === 'revoke') {
      c.ws.send(JSON.stringify({ kind: 'revoked' }));
    } else if (config.auth !== 'silent') {
      c.ws.send(JSON.stringify({ kind: 'auth.error', reason: config.reason }));
    }
  } else if (kind === 'job.response') {
    if (bench && bench.pending.has(msg.job_uuid)) {
      bench.done(msg.job_uuid, msg);
    } else {
      responses.push(msg);
    }
  }
  changed.emit('change');
}

function startServer() {
  const handler = (req, res) => route(req, res).catch((e) => reply(res, 500, { error: String(e && e.stack || e) }));
  if (opts.tlsCert) {
    return https.createServer({ cert: fs.readFileSync(opts.tlsCert), key: fs.readFileSync(opts.tlsKey) }, handler);
  }
  return http.createServer(handler);
}

const server = startServer();
// No cap on frame size: the bridge's answers may carry whole documents.
const wss = new WebSocketServer({ noServer: true, maxPayload: 0, perMessageDeflate: false });

server.on('upgrade', (req, socket, head) => {
  const path = new URL(req.url, 'http://x').pathname;
  if (path !== '/ws/bridge' && path !== '/ws/echo') {
    socket.destroy();
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    const c = { id: nextConn++, ws, open: true, authed: false, opened_at: now(), closed_at: null, path,
                headers: req.headers };
    conns.set(c.id, c);
    ws.on('close', () => {
      c.open = false;
      c.closed_at = now();
      changed.emit('change');
    });
    ws.on('error', () => {});
    if (path === '/ws/bridge') {
      ws.on('message', (data, isBinary) => onBridgeFrame(c, data, isBinary));
      if (config.drop_on_connect) {
        ws.terminate();
      }
    } else {
      // Parsed as the bridge's answers are, so both measurements cost the hub the same.
      ws.on('message', (data) => {
        let msg = null;
        try {
          msg = JSON.parse(data.toString('utf8'));
        } catch (e) {
          return;
        }
        if (bench && msg && bench.pending.has(msg.job_uuid)) bench.done(msg.job_uuid);
      });
    }
    changed.emit('change');
  });
});

function reply(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (d) => chunks.push(d));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

// Resolves once pred() returns a truthy value or the timeout passes (then with null).
function waitFor(pred, timeoutMs) {
  return new Promise((resolve) => {
    let v = pred();
    if (v) return resolve(v);
    const onChange = () => {
      v = pred();
      if (v) finish(v);
    };
    const timer = setTimeout(() => finish(null), timeoutMs);
    function finish(val) {
      clearTimeout(timer);
      changed.removeListener('change', onChange);
      resolve(val);
    }
    changed.on('change', onChange);
  });
}

function connView(c) {
  return { id: c.id, open: c.open, authed: c.authed, opened_at: c.opened_at, closed_at: c.closed_at, path: c.path,
           headers: c.headers };
}

async function activate(req, res) {
  const body = await readBody(req);
  let msg;
  try {
    msg = JSON.parse(body);
  } catch (e) {
    return reply(res, 400, { ok: false, error: 'invalid JSON' });
  }
  if (!msg || typeof msg.install_token !== 'string' || !opts.installTokens.includes(msg.install_token)) {
    return reply(res, 200, { ok: false, error: 'nepoznat ili iskorišten instalacijski token' });
  }
  const token = 'bt_' + crypto.randomBytes(16).toString('hex');
  apiTokens.add(token);
  const address = server.address();
  const scheme = opts.tlsCert ? 'wss' : 'ws';
  reply(res, 200, Object.assign({
    ok: true,
    api_token: token,
    bridge_id: config.bridge_id,
    bridge_name: 'Ordinacija ' + (msg.hostname || 'demo'),
    role: 'doctor',
    doctor_id: 12,
    org_id: config.org_id,
    cloud_url: `${scheme}://127.0.0.1:${address.port}/ws/bridge`,
  }, config.activation));
}

async function route(req, res) {
  const url = new URL(req.url, 'http://x');
  const q = url.searchParams;
  const timeout = Number(q.get('timeout') || 0);
  const method = req.method;
  const p = url.pathname;
  const json = async () => {
    const t = await readBody(req);
    return t ? JSON.parse(t) : {};
  };

  if (method === 'POST' && p === '/api/bridge-public/activate') return activate(req, res);

  if (method === 'GET' && p === '/control/state') {
    return reply(res, 200, { connections: [...conns.values()].map(connView), frames: frames.length,
                             responses: responses.length, api_tokens: [...apiTokens] });
  }
  if (method === 'GET' && p === '/control/connections') {
    const min = Number(q.get('min') || 1);
    const authed = q.get('authed') === '1';
    const open = q.get('open') === '1';
    const pick = () => [...conns.values()].filter((c) => c.path === '/ws/bridge' && (!authed || c.authed) &&
                                                      (!open || c.open));
    const ok = await waitFor(() => pick().length >= min, timeout);
    return reply(res, 200, { timeout: !ok, connections: pick().map(connView) });
  }
  if (method === 'GET' && p === '/control/frames') {
    const kind = q.get('kind');
    const min = Number(q.get('min') || 1);
    const conn = q.get('conn');
    const pick = () => frames.filter((f) => (kind === null || f.kind === kind) && (conn === null || f.conn === Number(conn)));
    const ok = await waitFor(() => pick().length >= min, timeout);
    return reply(res, 200, { timeout: !ok, frames: pick() });
  }
  if (method === 'GET' && p === '/control/responses') {
    const min = Number(q.get('min') || 1);
    const ok = await waitFor(() => responses.length >= min, timeout);
    if (q.get('ids') === '1') return reply(res, 200, { timeout: !ok, job_uuids: responses.map((r) => r.job_uuid) });
    return reply(res, 200, { timeout: !ok, responses });
  }
  if (method === 'POST' && p === '/control/config') {
    const body = await json();
    Object.assign(config, body);
    return reply(res, 200, config);
  }
  if (method === 'POST' && p === '/control/reset') {
    frames = [];
    responses = [];
    return reply(res, 200, {});
  }
  if (method === 'POST' && p === '/control/jobs') {
    const body = await json();
    const c = pickConn(body.conn);
    if (!c) return reply(res, 409, { error: 'no open bridge connection' });
    const uuids = [];
    for (const job of body.jobs || []) {
      const frame = { kind: 'job.request', job_uuid: job.job_uuid || crypto.randomUUID(), type: job.type };
      if (job.params !== undefined) frame.params = job.params;
      if (job.fill) frame.params = Object.assign({}, frame.params, { [job.fill.key]: 'A'.repeat(job.fill.bytes) });
      if (job.doctor_id !== undefined) frame.doctor_id = job.doctor_id;
      c.ws.send(JSON.stringify(frame));
      uuids.push(frame.job_uuid);
    }
    return reply(res, 200, { conn: c.id, job_uuids: uuids });
  }
  if (method === 'POST' && p === '/control/send') {
    const body = await json();
    const c = pickConn(body.conn);
    if (!c) return reply(res, 409, { error: 'no open bridge connection' });
    if (body.frame !== undefined) c.ws.send(JSON.stringify(body.frame));
    else if (body.binary !== undefined) c.ws.send(Buffer.from(body.binary, 'utf8'), { binary: true });
    else c.ws.send(String(body.raw));
    return reply(res, 200, { conn: c.id });
  }
  if (method === 'POST' && p === '/control/drop') {
    const body = await json();
    const c = pickConn(body.conn);
    if (!c) return reply(res, 409, { error: 'no open bridge connection' });
    c.ws.terminate();
    return reply(res, 200, { conn: c.id });
  }
  if (method === 'POST' && p === '/control/close') {
    const body = await json();
    const c = pickConn(body.conn);
    if (!c) return reply(res, 409, { error: 'no open bridge connection' });
    c.ws.close(body.code || 1000, body.reason || '');
    return reply(res, 200, { conn: c.id });
  }
  if (method === 'POST' && p === '/control/close-hold') {
    const body = await json();
    const c = pickConn(body.conn);
    if (!c) return reply(res, 409, { error: 'no open bridge connection' });
    const code = body.code || 1000;
    c.ws._socket.pause();
    c.ws._socket.write(Buffer.from([0x88, 0x02, code >> 8, code & 0xff]));
    return reply(res, 200, { conn: c.id });
  }
  if (method === 'POST' && (p === '/control/pause' || p === '/control/resume')) {
    const body = await json();
    const c = pickConn(body.conn);
    if (!c) return reply(res, 409, { error: 'no open bridge connection' });
    if (p === '/control/pause') c.ws._socket.pause();
    else c.ws._socket.resume();
    return reply(res, 200, { conn: c.id });
  }
  if (method === 'POST' && (p === '/control/bench' || p === '/control/echo-bench')) {
    const body = await json();
    const echo = p === '/control/echo-bench';
    const c = echo ? latestConn('/ws/echo', false) : latestConn('/ws/bridge', true);
    if (!c) return reply(res, 409, { error: 'no open connection to measure' });
    if (bench) return reply(res, 409, { error: 'a measurement is running' });
    return reply(res, 200, await runBench(c, body, echo));
  }
  if (method === 'POST' && p === '/control/mixed') {
    const body = await json();
    const c = latestConn('/ws/bridge', true);
    if (!c) return reply(res, 409, { error: 'no open connection to measure' });
    if (bench) return reply(res, 409, { error: 'a measurement is running' });
    return reply(res, 200, await runMixed(c, body));
  }
  reply(res, 404, { error: `no route ${method} ${p}` });
}

// Keeps `inflight` requests outstanding until `count` have come back (after `warmup`
// unmeasured ones) and reports throughput and round-trip percentiles.
function runBench(c, body, echo) {
  const inflight = Math.max(1, Number(body.inflight || 1));
  const count = Math.max(1, Number(body.count || 1000));
  const warmup = Math.max(0, Number(body.warmup || 0));
  const total = count + warmup;
  return new Promise((resolve) => {
    const lat = [];
    let sent = 0;
    let received = 0;
    let measureStart = 0;
    const pending = new Map(); // id -> send time (ns)
    const sendOne = () => {
      const id = crypto.randomUUID();
      sent++;
      pending.set(id, process.hrtime.bigint());
      const frame = { kind: 'job.request', job_uuid: id, type: body.type || 'cezih.bridge.ping' };
      if (body.params !== undefined) frame.params = body.params;
      c.ws.send(JSON.stringify(frame));
    };
    bench = {
      pending,
      done(id) {
        const t0 = pending.get(id);
        if (t0 === undefined) return;
        pending.delete(id);
        received++;
        if (received === warmup) measureStart = process.hrtime.bigint();
        if (received > warmup) lat.push(Number(process.hrtime.bigint() - t0) / 1000);
        if (received === total) {
          const secs = Number(process.hrtime.bigint() - (warmup ? measureStart : startAll)) / 1e9;
          bench = null;
          lat.sort((a, b) => a - b);
          const pct = (p) => lat[Math.min(lat.length - 1, Math.floor(p * lat.length))];
          resolve({ inflight, count, seconds: secs, per_sec: count / secs, p50_us: pct(0.5), p99_us: pct(0.99),
                    min_us: lat[0], max_us: lat[lat.length - 1] });
          return;
        }
        if (sent < total) sendOne();
      },
    };
    const startAll = process.hrtime.bigint();
    for (let i = 0; i < Math.min(inflight, total); i++) sendOne();
  });
}

function percentiles(lat) {
  lat.sort((a, b) => a - b);
  const pct = (p) => (lat.length ? lat[Math.min(lat.length - 1, Math.floor(p * lat.length))] : 0);
  return { p50_us: pct(0.5), p99_us: pct(0.99), max_us: lat.length ? lat[lat.length - 1] : 0 };
}

// A burst of jobs at once and paced jobs one every every_ms from the same moment; resolves
// once every job has been answered (failed answers are counted).
function runMixed(c, body) {
  const burst = body.burst || { count: 0 };
  const paced = body.paced || { count: 0 };
  const burstCount = Math.max(0, Number(burst.count || 0));
  const pacedCount = Math.max(0, Number(paced.count || 0));
  const every = Math.max(0, Number(paced.every_ms || 5));
  return new Promise((resolve) => {
    const pending = new Map(); // id -> {t0, paced}
    const lat = [];
    let failed = 0;
    let left = burstCount + pacedCount;
    let burstEnd = 0;
    let pacedEnd = 0;
    const start = process.hrtime.bigint();
    const since = () => Number(process.hrtime.bigint() - start) / 1e6;
    const sendOne = (job, isPaced) => {
      const id = crypto.randomUUID();
      pending.set(id, { t0: process.hrtime.bigint(), paced: isPaced });
      const frame = { kind: 'job.request', job_uuid: id, type: job.type };
      if (job.params !== undefined) frame.params = job.params;
      c.ws.send(JSON.stringify(frame));
    };
    bench = {
      pending,
      done(id, msg) {
        const j = pending.get(id);
        if (j === undefined) return;
        pending.delete(id);
        if (msg && msg.status !== 'ok') failed++;
        if (j.paced) {
          lat.push(Number(process.hrtime.bigint() - j.t0) / 1000);
          pacedEnd = since();
        } else {
          burstEnd = since();
        }
        if (--left === 0) {
          bench = null;
          resolve(Object.assign({ burst: burstCount, paced: pacedCount, failed, burst_ms: burstEnd, paced_ms: pacedEnd },
                                percentiles(lat)));
        }
      },
    };
    if (left === 0) {
      bench = null;
      return resolve({ burst: 0, paced: 0, failed: 0 });
    }
    for (let i = 0; i < burstCount; i++) sendOne(burst, false);
    // Each paced job is due at start + i*every; a late timer sends what is due at once.
    let sent = 0;
    const tick = () => {
      const due = Math.min(pacedCount, Math.floor(since() / every) + 1);
      for (; sent < due; sent++) sendOne(paced, true);
      if (sent < pacedCount) setTimeout(tick, Math.max(0, (sent * every) - since()));
    };
    tick();
  });
}

server.listen(opts.port, opts.host, () => {
  const port = server.address().port;
  const scheme = opts.tlsCert ? 'https' : 'http';
  const wsScheme = opts.tlsCert ? 'wss' : 'ws';
  process.stdout.write(JSON.stringify({ port, base_url: `${scheme}://127.0.0.1:${port}`,
                                        ws_url: `${wsScheme}://127.0.0.1:${port}/ws/bridge` }) + '\n');
});

const shutdown = () => {
  for (const c of conns.values()) c.ws.terminate();
  server.close(() => process.exit(0));
  setTimeout(() => process.exit(0), 500).unref();
};
process.on('SIGTERM', shutdown);
process.on('SIGINT', shutdown);
// With --stdin-lifeline it ends when the process that started it closes our stdin
// (or dies), so a crashed test leaves no hub behind.
if (opts.stdinLifeline) {
  process.stdin.on('end', shutdown);
  process.stdin.resume();
}
