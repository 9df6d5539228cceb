// Prints the RFC 8785 form of the JSON text on standard input, by the reference package.
//   node jcs-canonicalize.js [--empty-signature-data]
// With the flag, the bundle's signature "data" is set to the empty text first.
'use strict';
const canonicalize = require('canonicalize');

let text = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => { text += chunk; });
process.stdin.on('end', () => {
  const value = JSON.parse(text);
  if (process.argv.includes('--empty-signature-data')) value.signature.data = '';
  process.stdout.write(canonicalize(value));
});
