#!/usr/bin/env node
// A bare WebSocket client (Node ws) that sends every frame straight back: the floor the
// hub link is measured against.
//
//   node echo-client.js ws://127.0.0.1:N/ws/echo
//
// Ends when the connection closes or when its stdin closes (the process that started it died).
'use strict';

const { WebSocket } = require('ws');

const ws = new WebSocket(process.argv[2], { perMessageDeflate: false, maxPayload: 0 });
ws.on('open', () => ws._socket.setNoDelay(true));
ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
ws.on('close', () => process.exit(0));
ws.on('error', (e) => {
  process.stderr.write(`echo client: ${e.message}\n`);
  process.exit(1);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
