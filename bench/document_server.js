// A document server for the fetch benchmark: every GET is answered 200 with the bytes of one
// file, with its Content-Length, over HTTPS on loopback.
//
//   node document_server.js --cert C --key K --file F
//
// Prints {"port":N} on one line once it listens.
'use strict';
const fs = require('fs');
const https = require('https');

const args = process.argv.slice(2);
const opt = (name) => args[args.indexOf(name) + 1];

const doc = fs.readFileSync(opt('--file'));
const server = https.createServer({ cert: fs.readFileSync(opt('--cert')), key: fs.readFileSync(opt('--key')) },
                                  (req, res) => {
  req.resume();
  req.on('end', () => {
    res.writeHead(200, { 'Content-Type': 'application/pdf', 'Content-Length': String(doc.length) });
    res.end(doc);
  });
});
server.listen(0, '127.0.0.1', () => process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n'));
process.on('SIGTERM', () => process.exit(0));
