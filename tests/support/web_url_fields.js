// Reads one JSON array [input, base] per line on standard input (base may be null) and
// writes, one line per case, what Node's URL makes of it: its fields as a JSON object, or
// {"failure": true} when the constructor throws.
'use strict';
const readline = require('node:readline');

const lines = readline.createInterface({ input: process.stdin });
lines.on('line', (line) => {
  const [input, base] = JSON.parse(line);
  let out;
  try {
    const url = base === null ? new URL(input) : new URL(input, base);
    out = {};
    for (const key of ['href', 'origin', 'protocol', 'username', 'password', 'host',
      'hostname', 'port', 'pathname', 'search', 'hash']) {
      out[key] = url[key];
    }
  } catch {
    out = { failure: true };
  }
  process.stdout.write(JSON.stringify(out) + '\n');
});
