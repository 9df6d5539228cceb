#!/usr/bin/env node
// A small client of the test hub's control API for scripts.
//
//   node hubctl.js <hub base URL> wait-auth [timeout ms]   waits until the bridge has authenticated
//   node hubctl.js <hub base URL> job '<job JSON>'         sends one job request, prints its response
'use strict';

async function call(base, method, path, body) {
  const res = await fetch(base + path, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${path}: HTTP ${res.status}: ${text}`);
  return JSON.parse(text);
}

async function main() {
  const [base, cmd, arg] = process.argv.slice(2);
  if (cmd === 'wait-auth') {
    const r = await call(base, 'GET', `/control/connections?min=1&authed=1&timeout=${Number(arg || 20000)}`);
    if (r.timeout) throw new Error('the bridge did not authenticate with the hub');
    return;
  }
  if (cmd === 'job') {
    const job = JSON.parse(arg);
    await call(base, 'POST', '/control/reset', {});
    const sent = await call(base, 'POST', '/control/jobs', { jobs: [job] });
    const r = await call(base, 'GET', '/control/responses?min=1&timeout=70000');
    const resp = r.responses.find((x) => x.job_uuid === sent.job_uuids[0]);
    if (!resp) throw new Error('no job response');
    process.stdout.write(JSON.stringify(resp) + '\n');
    return;
  }
  throw new Error(`unknown command ${cmd}`);
}

main().catch((e) => {
  process.stderr.write(`hubctl: ${e.message}\n`);
  process.exit(1);
});
