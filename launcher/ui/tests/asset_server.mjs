// Serves a built page the way the launcher's shell serves its asset table: exact lookups, then
// ".html", then "/index.html", else the page document; the security policy with the script's
// hash as a header on every HTML document. Listens on 127.0.0.1 only.
import { createHash } from 'node:crypto';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { join, relative, sep } from 'node:path';

/** The shell's IPC origin as the policy names it; any HTTP origin serves for the tests. */
export const IPC_ORIGIN = 'http://ipc.localhost';
export const BASE_POLICY =
  `default-src 'self'; connect-src 'self' ipc: ${IPC_ORIGIN}; style-src 'self' 'unsafe-inline'; img-src 'self' data:`;

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
};

function walk(root, dir = root, out = new Map()) {
  for (const name of readdirSync(dir)) {
    const full = join(dir, name);
    if (statSync(full).isDirectory()) walk(root, full, out);
    else out.set(`/${relative(root, full).split(sep).join('/')}`, readFileSync(full));
  }
  return out;
}

/** The asset table of a built page folder, with the policy its page document is served under. */
export function loadAssets(dist) {
  const files = walk(dist);
  const scripts = [...files.keys()].filter((p) => p.startsWith('/assets/') && p.endsWith('.js'));
  if (scripts.length !== 1) throw new Error(`expected one script module in ${dist}, found ${scripts.length}`);
  const hash = createHash('sha256').update(files.get(scripts[0])).digest('base64');
  const policy = `${BASE_POLICY}; script-src 'self' 'sha256-${hash}'`;
  return { files, policy };
}

/** The asset path a request path resolves to. */
export function resolveAssetPath(files, requestPath) {
  let path = requestPath.split(/[?#]/, 1)[0];
  if (path.endsWith('/')) path = path.slice(0, -1);
  path = path === '' ? 'index.html' : path.replace(/^\//, '');
  for (const candidate of [`/${path}`, `/${path}.html`, `/${path}/index.html`]) {
    if (files.has(candidate)) return candidate;
  }
  return '/index.html';
}

/** Starts the server; resolves with its base address and a close operation. */
export function serveAssets(dist) {
  const { files, policy } = loadAssets(dist);
  const server = createServer((req, res) => {
    const path = resolveAssetPath(files, decodeURI(req.url ?? '/'));
    const ext = path.slice(path.lastIndexOf('.'));
    const headers = { 'Content-Type': CONTENT_TYPES[ext] ?? 'application/octet-stream', 'Cache-Control': 'no-store' };
    if (ext === '.html') headers['Content-Security-Policy'] = policy;
    res.writeHead(200, headers);
    res.end(files.get(path));
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({
        url: `http://127.0.0.1:${port}`,
        policy,
        close: () => new Promise((done) => server.close(() => done())),
      });
    });
  });
}
