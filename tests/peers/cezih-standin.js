#!/usr/bin/env node
// A stand-in for CEZIH on loopback: a real HTTPS server with the token endpoint, the
// patient registry, the remote signing service and any scripted route, which records
// every request (with the client certificate the TLS handshake presented) so tests can
// assert what the bridge sent. A plain HTTP control API on a second loopback port
// scripts the answers and hands out the records.
//
//   node cezih-standin.js --cert F --key F [--client-ca F] [--require-client-cert]
//                         [--max-tls 1.2|1.3] [--stdin-lifeline]
//
// Prints one JSON line on stdout once listening:
//   {"port":N,"control_port":M,"base_url":"https://127.0.0.1:N"}
//
// HTTPS routes (scripted routes win over the built-in ones):
//   POST /token                                  client-credentials token (form body)
//   POST <signer>/sign, GET <signer>/getSignedDocuments?transactionId=T
//                                                remote signing with a scripted status sequence
//   anything else                                404 unless scripted
//
// Control API (JSON in and out), which is also an HTTP proxy: a CONNECT to any target is
// tunnelled to the HTTPS server, so a client reaches the stand-in under any host name.
//   GET  /requests                 every recorded request, oldest first
//   GET  /proxy-targets            the CONNECT targets asked for, oldest first
//   GET  /timings                  per answered request {method, path, handled_ms}: the stand-in's
//                                  own time from the request's headers to the end of its answer
//                                  (the body's upload included), so a benchmark can leave it out
//   POST /reset                    forget records and scripts, restore the defaults
//   POST /script   {method, path, responses:[{status, headers, body, json, delay_ms}]}
//                                  answers for one route in turn; the last one repeats
//   POST /token    {client_id, client_secret, expires_in, expires_in_raw, delay_ms, status, body}
//   POST /signer   {base, transaction_code, submit:{status, body, partial}, polls_for, polls:[{status, signatureStatus,
//                   errorCode, body, partial, signed:"sign"|"echo"|"none"|<base64>, delay_ms}]}
//                  polls are answered in turn per transaction; the last one repeats; "polls_for":
//                  {<transaction code>: polls} gives one transaction polls of its own. "sign" returns
//                  the document with its signature's data filled in (a JSON object with a "signature"
//                  member, rewritten by JSON.stringify), any other document unchanged; "echo" returns
//                  the document unchanged. "partial": the status, then this text of a body that never
//                  ends
'use strict';

const http = require('http');
const https = require('https');
const fs = require('fs');
const net = require('net');

function parseArgs(argv) {
  const o = { cert: '', key: '', clientCA: '', requireClientCert: false, maxTLS: '', stdinLifeline: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => argv[++i];
    if (a === '--cert') o.cert = next();
    else if (a === '--key') o.key = next();
    else if (a === '--client-ca') o.clientCA = next();
    else if (a === '--require-client-cert') o.requireClientCert = true;
    else if (a === '--max-tls') o.maxTLS = next();
    else if (a === '--stdin-lifeline') o.stdinLifeline = true;
    else throw new Error(`unknown argument ${a}`);
  }
  if (!o.cert || !o.key) throw new Error('--cert and --key are required');
  return o;
}

const opts = parseArgs(process.argv.slice(2));
const started = Date.now();

function defaults() {
  return {
    token: { client_id: 'bridge-id', client_secret: 'bridge-secret', expires_in: 300, delay_ms: 0,
             path: '/token', status: 200, body: null, expires_in_raw: undefined },
    signer: { base: '/services-router/gateway/extsigner/api', transaction_code: '', submit: { status: 200, body: null },
              polls: [{ status: 200, signatureStatus: 'COMPLETED', signed: 'sign' }] },
  };
}

let cfg = defaults();
let scripts = new Map(); // "METHOD path" -> {responses, i}
let records = [];
let proxyTargets = [];
let timings = [];
let tokenCount = 0;
let txCount = 0;
const transactions = new Map(); // code -> {submission, polls, i}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function send(res, status, body, headers = {}) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, Object.assign({ 'Content-Type': 'application/json' }, headers));
  res.end(text);
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

function clientCert(req) {
  const sock = req.socket;
  if (typeof sock.getPeerCertificate !== 'function') return null;
  const c = sock.getPeerCertificate();
  if (!c || Object.keys(c).length === 0) return null;
  return {
    subject: c.subject || {},
    cn: (c.subject && c.subject.CN) || '',
    fingerprint256: c.fingerprint256 || '',
    authorized: sock.authorized === true,
  };
}

async function answerScripted(res, s) {
  const r = s.responses[Math.min(s.i, s.responses.length - 1)];
  s.i++;
  if (r.delay_ms) await sleep(r.delay_ms);
  const body = r.json !== undefined ? JSON.stringify(r.json) : (r.body || '');
  res.writeHead(r.status || 200, r.headers || {});
  res.end(body);
}

async function answerToken(res, body, req) {
  const t = cfg.token;
  if (t.delay_ms) await sleep(t.delay_ms);
  if (t.status !== 200) return send(res, t.status, t.body || '');
  const form = new URLSearchParams(body);
  if ((req.headers['content-type'] || '') !== 'application/x-www-form-urlencoded' ||
      form.get('grant_type') !== 'client_credentials' ||
      form.get('client_id') !== t.client_id || form.get('client_secret') !== t.client_secret) {
    return send(res, 401, { error: 'invalid_client' });
  }
  tokenCount++;
  if (t.body !== null) return send(res, 200, t.body);
  const expires = t.expires_in_raw !== undefined ? t.expires_in_raw : JSON.stringify(t.expires_in);
  const text = `{"access_token":"tok-${tokenCount}","token_type":"Bearer","expires_in":${expires}}`;
  return send(res, 200, text);
}

// A reply whose body starts and never ends.
function sendPartial(res, status, text) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.write(text);
}

// The submitted document as a signing service returns it: its signature's data filled in.
function signedDocument(base64, code) {
  let bundle;
  try {
    bundle = JSON.parse(Buffer.from(base64, 'base64').toString('utf8'));
  } catch (e) {
    return base64;
  }
  if (!bundle || typeof bundle !== 'object' || Array.isArray(bundle) || !('signature' in bundle)) return base64;
  if (bundle.signature !== null && typeof bundle.signature !== 'object') return base64;
  const data = Buffer.from(`standin-jws.${code}`).toString('base64');
  bundle.signature = Object.assign({}, bundle.signature, { data });
  return Buffer.from(JSON.stringify(bundle)).toString('base64');
}

async function answerSign(res, body) {
  const s = cfg.signer;
  let submission;
  try {
    submission = JSON.parse(body);
  } catch (e) {
    return send(res, 400, { error: 'bad json' });
  }
  txCount++;
  const code = s.transaction_code || `tx-${txCount}`;
  transactions.set(code, { submission, polls: (s.polls_for && s.polls_for[code]) || s.polls, i: 0 });
  if (s.submit.partial !== undefined) return sendPartial(res, s.submit.status, s.submit.partial);
  if (s.submit.status !== 200 || s.submit.body !== null) {
    return send(res, s.submit.status, s.submit.body === null ? { transactionCode: code } : s.submit.body);
  }
  return send(res, 200, { transactionCode: code, oib: submission.oib, documents: (submission.documents || []).length });
}

async function answerPoll(res, url) {
  const code = url.searchParams.get('transactionId');
  const tx = transactions.get(code);
  if (!tx) return send(res, 404, { error: `no transaction ${code}` });
  const p = tx.polls[Math.min(tx.i, tx.polls.length - 1)];
  tx.i++;
  if (p.delay_ms) await sleep(p.delay_ms);
  if (p.partial !== undefined) return sendPartial(res, p.status || 200, p.partial);
  if (p.body !== undefined) return send(res, p.status || 200, p.body);
  if ((p.status || 200) !== 200) return send(res, p.status, '');
  const reply = { transactionCode: code, requestId: tx.submission.requestId, signatureStatus: p.signatureStatus };
  if (p.errorCode !== undefined) reply.errorCode = p.errorCode;
  const doc = (tx.submission.documents || [])[0] || {};
  if (p.signed === 'echo' || p.signed === 'sign') {
    const base64Document = p.signed === 'sign' ? signedDocument(doc.base64Document || '', code) : doc.base64Document;
    reply.signedDocuments = [{ messageId: doc.messageId, mimeType: doc.mimeType, documentType: doc.documentType,
                               base64Document }];
  } else if (p.signed && p.signed !== 'none') {
    reply.signedDocuments = [{ messageId: doc.messageId, mimeType: doc.mimeType, documentType: doc.documentType,
                               base64Document: p.signed }];
  } else {
    reply.signedDocuments = [];
  }
  return send(res, 200, reply);
}

async function handle(req, res) {
  const url = new URL(req.url, 'https://127.0.0.1');
  const t0 = process.hrtime.bigint();
  res.on('finish', () => {
    timings.push({ method: req.method, path: url.pathname, handled_ms: Number(process.hrtime.bigint() - t0) / 1e6 });
  });
  const body = await readBody(req);
  records.push({
    method: req.method,
    path: url.pathname,
    query: url.search.startsWith('?') ? url.search.slice(1) : '',
    raw_url: req.url,
    headers: req.headers,
    body,
    client_cert: clientCert(req),
    tls_version: typeof req.socket.getProtocol === 'function' ? req.socket.getProtocol() : '',
    time_ms: Date.now() - started,
  });
  const s = scripts.get(`${req.method} ${url.pathname}`);
  if (s) return answerScripted(res, s);
  if (req.method === 'POST' && url.pathname === cfg.token.path) return answerToken(res, body, req);
  if (req.method === 'POST' && url.pathname === `${cfg.signer.base}/sign`) return answerSign(res, body);
  if (req.method === 'GET' && url.pathname === `${cfg.signer.base}/getSignedDocuments`) return answerPoll(res, url);
  return send(res, 404, { error: `no route ${req.method} ${url.pathname}` });
}

const tlsOptions = { cert: fs.readFileSync(opts.cert), key: fs.readFileSync(opts.key) };
if (opts.clientCA) {
  tlsOptions.ca = fs.readFileSync(opts.clientCA);
  tlsOptions.requestCert = true;
  tlsOptions.rejectUnauthorized = opts.requireClientCert;
}
if (opts.maxTLS) tlsOptions.maxVersion = `TLSv${opts.maxTLS}`;

const server = https.createServer(tlsOptions, (req, res) => {
  handle(req, res).catch((e) => send(res, 500, { error: String(e) }));
});

function merge(target, src) {
  for (const [k, v] of Object.entries(src || {})) target[k] = v;
}

const control = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  const text = await readBody(req);
  let body = {};
  try {
    body = text ? JSON.parse(text) : {};
  } catch (e) {
    return send(res, 400, { error: 'bad json' });
  }
  if (req.method === 'GET' && url.pathname === '/requests') return send(res, 200, { requests: records });
  if (req.method === 'GET' && url.pathname === '/proxy-targets') return send(res, 200, { targets: proxyTargets });
  if (req.method === 'GET' && url.pathname === '/timings') return send(res, 200, { timings });
  if (req.method === 'POST' && url.pathname === '/reset') {
    cfg = defaults();
    scripts = new Map();
    records = [];
    proxyTargets = [];
    timings = [];
    tokenCount = 0;
    txCount = 0;
    transactions.clear();
    return send(res, 200, { ok: true });
  }
  if (req.method === 'POST' && url.pathname === '/script') {
    scripts.set(`${body.method} ${body.path}`, { responses: body.responses, i: 0 });
    return send(res, 200, { ok: true });
  }
  if (req.method === 'POST' && url.pathname === '/token') {
    merge(cfg.token, body);
    return send(res, 200, { ok: true });
  }
  if (req.method === 'POST' && url.pathname === '/signer') {
    merge(cfg.signer, body);
    return send(res, 200, { ok: true });
  }
  return send(res, 404, { error: 'no control route' });
});

control.on('connect', (req, clientSocket, head) => {
  proxyTargets.push(req.url);
  const upstream = net.connect(server.address().port, '127.0.0.1', () => {
    clientSocket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    if (head && head.length) upstream.write(head);
    upstream.pipe(clientSocket);
    clientSocket.pipe(upstream);
  });
  const end = () => { upstream.destroy(); clientSocket.destroy(); };
  upstream.on('error', end);
  clientSocket.on('error', end);
});

let listening = 0;
function ready() {
  if (++listening < 2) return;
  const port = server.address().port;
  process.stdout.write(JSON.stringify({ port, control_port: control.address().port,
                                        base_url: `https://127.0.0.1:${port}` }) + '\n');
}
server.listen(0, '127.0.0.1', ready);
control.listen(0, '127.0.0.1', ready);

function shutdown() {
  server.close();
  control.close();
  process.exit(0);
}
process.on('SIGTERM', shutdown);
process.on('SIGINT', shutdown);
// With --stdin-lifeline it ends when the process that started it closes our stdin
// (also when that process dies without stopping us).
if (opts.stdinLifeline) {
  process.stdin.on('end', shutdown);
  process.stdin.resume();
}
