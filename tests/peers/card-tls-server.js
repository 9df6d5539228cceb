// An HTTPS server on loopback that demands a client certificate from the test CA and
// answers each request with what it saw of the handshake.
//   node card-tls-server.js SERVER_CERT SERVER_KEY CA_CERT
// Prints the port it listens on; ends when its standard input closes.
'use strict';
const fs = require('fs');
const https = require('https');

const [cert, key, ca] = process.argv.slice(2);
const server = https.createServer(
  {
    cert: fs.readFileSync(cert),
    key: fs.readFileSync(key),
    ca: fs.readFileSync(ca),
    requestCert: true,
    rejectUnauthorized: true,
    minVersion: 'TLSv1.2',
  },
  (req, res) => {
    const peer = req.socket.getPeerCertificate();
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify({
      protocol: req.socket.getProtocol(),
      authorized: req.socket.authorized,
      subjectCN: peer.subject ? peer.subject.CN : null,
      subjectSerialNumber: peer.subject ? peer.subject.serialNumber : null,
    }));
  },
);
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(server.address().port + '\n');
});
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
