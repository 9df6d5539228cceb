// A scriptable HTTP(S) server on loopback for the HTTP client, enrolment and guard tests.
//
//   node http_peer.js [--plain] --cert C --key K [--ca CA (--require-cert | --request-cert)]
//                     [--also-plain]
//
// With --also-plain the TLS server answers plain HTTP on the same port too (told apart by the
// first byte a connection sends), so that a redirect can change the scheme alone.
// Prints {"port":N} on one line once it listens, and nothing else on stdout.
// Built-in routes:
//   /echo                       the request as JSON (method, url, headers, body, tls, cert)
//   /redirect?status=S&to=U[&cookie=C]  a redirect, optionally setting a cookie
//   /loop?n=K[&max=M]           302 to /loop?n=K+1, for ever or until K reaches M
//   /partial                    promises 100 bytes, sends 3 and drops the connection
//   /chunked-cut                a chunked body cut inside its second chunk
//   /endless[?fast]             a chunked body that never ends (paced, or as fast as it is read)
//   /close-delimited?bytes=N&end=E[&length]  N bytes framed only by the connection's end
//                               (with length: by Content-Length too): E "close" ends it
//                               properly (over TLS with close_notify), "drop" ends the TCP
//                               connection without the TLS close alert
//   /silent                     never answers
//   /sleep?ms=M                 answers after M milliseconds
//   /status?code=S&body=B
// Control (not recorded):
//   POST /__route {path, status, headers, body, delayMs}   a canned reply for a path
//   GET  /__requests            {"requests":[...], "connections":N, "tcp":N}
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');

const args = process.argv.slice(2);
const opt = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const flag = (name) => args.includes(name);

const requests = [];
const routes = new Map();
let connections = 0; // completed handshakes (plain: accepted connections)
let tcp = 0; // accepted TCP connections

function clientCertCN(req) {
  const s = req.socket;
  if (!s.getPeerCertificate) return null;
  const c = s.getPeerCertificate();
  return c && c.subject ? c.subject.CN : null;
}

function handle(req, res, body) {
  const u = new URL(req.url, 'http://x');
  const seen = {
    method: req.method,
    url: req.url,
    headers: req.headers,
    rawHeaders: req.rawHeaders,
    body,
    tls: req.socket.getProtocol ? req.socket.getProtocol() : null,
    cert: clientCertCN(req),
    remotePort: req.socket.remotePort,
  };
  if (u.pathname === '/__requests') {
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify({ requests, connections, tcp }));
    return;
  }
  if (u.pathname === '/__route') {
    const r = JSON.parse(body);
    routes.set(r.path, r);
    res.end('ok');
    return;
  }
  requests.push(seen);

  const route = routes.get(u.pathname);
  if (route) {
    setTimeout(() => {
      res.writeHead(route.status || 200, route.headers || {});
      res.end(route.body || '');
    }, route.delayMs || 0);
    return;
  }
  switch (u.pathname) {
    case '/echo':
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify(seen));
      return;
    case '/redirect': {
      const headers = { Location: u.searchParams.get('to') };
      if (u.searchParams.get('cookie')) headers['Set-Cookie'] = u.searchParams.get('cookie');
      res.writeHead(Number(u.searchParams.get('status') || 302), headers);
      res.end();
      return;
    }
    case '/loop': {
      const n = Number(u.searchParams.get('n') || 0);
      const max = u.searchParams.get('max');
      if (max !== null && n >= Number(max)) {
        res.end('done');
        return;
      }
      res.writeHead(302, { Location: `/loop?n=${n + 1}` + (max !== null ? `&max=${max}` : '') });
      res.end();
      return;
    }
    case '/sleep':
      setTimeout(() => res.end('slept'), Number(u.searchParams.get('ms') || 0));
      return;
    case '/partial':
      res.writeHead(200, { 'Content-Length': '100' });
      res.write('abc', () => setTimeout(() => res.socket.destroy(), 50));
      return;
    case '/chunked-cut':
      // Written by hand: the server's own writer never cuts a chunk.
      res.socket.write('HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n10\r\ndef',
                       () => setTimeout(() => res.socket.destroy(), 50));
      return;
    case '/endless': {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
      const chunk = Buffer.alloc(64 * 1024, 'x');
      if (u.searchParams.get('fast') !== null) {
        // As fast as the client reads, for the body bound.
        const pump = () => {
          while (!res.destroyed && res.write(chunk)) {}
          if (!res.destroyed) res.once('drain', pump);
        };
        pump();
        return;
      }
      // Paced (64 KiB every 5 ms), so that a time-out, not the client's body bound, ends it.
      const timer = setInterval(() => {
        if (res.destroyed) clearInterval(timer);
        else res.write(chunk);
      }, 5);
      res.on('close', () => clearInterval(timer));
      return;
    }
    case '/close-delimited': {
      // Written by hand: the server's own writer frames every body it sends.
      const body = Buffer.alloc(Number(u.searchParams.get('bytes') || 0), 'd');
      const sock = res.socket;
      const length = u.searchParams.get('length') !== null ? `Content-Length: ${body.length}\r\n` : '';
      sock.write(`HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\n${length}Connection: close\r\n\r\n`);
      sock.write(body, () => {
        if (u.searchParams.get('end') !== 'drop') sock.end();
        else sock.destroy();
      });
      return;
    }
    case '/silent':
      return;
    case '/status':
      res.writeHead(Number(u.searchParams.get('code') || 200));
      res.end(u.searchParams.get('body') || '');
      return;
    default:
      res.writeHead(404);
      res.end('not found');
  }
}

function onRequest(req, res) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => handle(req, res, Buffer.concat(chunks).toString('utf8')));
}

let server;
if (flag('--plain')) {
  server = http.createServer(onRequest);
} else {
  const options = { cert: fs.readFileSync(opt('--cert')), key: fs.readFileSync(opt('--key')) };
  if (opt('--ca')) {
    options.ca = fs.readFileSync(opt('--ca'));
    options.requestCert = flag('--require-cert') || flag('--request-cert');
    options.rejectUnauthorized = flag('--require-cert');
  }
  server = https.createServer(options, onRequest);
}
server.on(flag('--plain') ? 'connection' : 'secureConnection', () => connections++);
server.on('connection', () => tcp++);
server.keepAliveTimeout = 30000;
let listener = server;
if (flag('--also-plain') && !flag('--plain')) {
  const plain = http.createServer(onRequest);
  plain.on('connection', () => connections++);
  plain.keepAliveTimeout = 30000;
  // A TLS connection opens with a handshake record (0x16); anything else is plain HTTP.
  listener = require('net').createServer((sock) => {
    sock.once('data', (first) => {
      sock.pause();
      sock.unshift(first);
      (first[0] === 0x16 ? server : plain).emit('connection', sock);
      process.nextTick(() => sock.resume());
    });
  });
}
listener.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: listener.address().port }) + '\n');
});
process.on('SIGTERM', () => process.exit(0));
