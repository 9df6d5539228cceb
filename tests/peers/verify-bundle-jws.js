// Verifies a signed FHIR Bundle with an independent JWS implementation (jose): the JWS in
// signature.data (base64), its key from the header's jwk.x5c[0], the payload the RFC 8785
// form of the bundle with signature.data emptied (or the attached payload, which must equal it).
//   node verify-bundle-jws.js < signed-bundle.json
// Prints one JSON line: {"ok":true,"alg":...,"attached":bool} or {"ok":false,"error":...};
// exits 0 when the signature verifies, 1 otherwise.
'use strict';
const crypto = require('crypto');
const canonicalize = require('canonicalize');
const jose = require('jose');

function b64url(buf) { return Buffer.from(buf).toString('base64url'); }

async function verify(text) {
  const bundle = JSON.parse(text);
  if (!bundle.signature || typeof bundle.signature.data !== 'string') throw new Error('no signature.data');
  const jws = Buffer.from(bundle.signature.data, 'base64').toString('utf8');
  const parts = jws.split('.');
  if (parts.length !== 3) throw new Error(`JWS has ${parts.length} parts`);
  const header = JSON.parse(Buffer.from(parts[0], 'base64url').toString('utf8'));
  const x5c = header.jwk && header.jwk.x5c;
  if (!Array.isArray(x5c) || !x5c.length) throw new Error('no jwk.x5c in the header');
  const pem = `-----BEGIN CERTIFICATE-----\n${x5c[0].match(/.{1,64}/g).join('\n')}\n-----END CERTIFICATE-----\n`;
  const key = await jose.importX509(pem, header.alg);
  const copy = JSON.parse(text);
  copy.signature.data = '';
  const expected = b64url(Buffer.from(canonicalize(copy), 'utf8'));
  if (parts[1] !== '' && parts[1] !== expected) throw new Error('attached payload differs from the canonical bundle');
  await jose.flattenedVerify({ protected: parts[0], payload: expected, signature: parts[2] }, key);
  const cert = new crypto.X509Certificate(pem);
  return { ok: true, alg: header.alg, attached: parts[1] !== '', subject: cert.subject };
}

let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (c) => { input += c; });
process.stdin.on('end', () => {
  verify(input).then((r) => { process.stdout.write(JSON.stringify(r) + '\n'); },
                     (e) => { process.stdout.write(JSON.stringify({ ok: false, error: String(e && e.message || e) }) + '\n'); process.exitCode = 1; });
});
