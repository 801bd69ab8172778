// Reads a JSON array of request targets from the file named by argv[2] and prints, for each,
// what a WHATWG URL parser makes of "http://127.0.0.1" + target: the pathname and the last
// values of the query's "state" and "code" (null when absent), or {"error": true}.
'use strict';
const fs = require('fs');
const targets = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = targets.map((t) => {
  let url;
  try {
    url = new URL('http://127.0.0.1' + t);
  } catch {
    return { error: true };
  }
  const q = new URLSearchParams(url.search);
  const last = (k) => { const all = q.getAll(k); return all.length ? all[all.length - 1] : null; };
  return { pathname: url.pathname, state: last('state'), code: last('code') };
});
process.stdout.write(JSON.stringify(out));
