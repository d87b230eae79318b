// A small HTTP server on loopback that serves the pages from static/ and lets a test answer
// "GET /queues" and "POST /new" itself. Used where request interception falls short (a fetch
// that follows a redirect).
import http from 'node:http';

import { pageBytes, staticFile } from './fake_queue.js';

// `handlers` maps "METHOD /path" to (req, res, body) => void.
export async function startPageServer(handlers = {}) {
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const { pathname } = new URL(req.url, 'http://x');
      const body = Buffer.concat(chunks).toString('utf8');
      const own = handlers[`${req.method} ${pathname}`];
      if (own) return own(req, res, body);
      const page = { '/': 'about.html', '/help.html': 'help.html' }[pathname] ??
          (/^\/q\/[^/]+$/.test(pathname) ? 'index.html' : null);
      const file = staticFile(pathname);
      if (req.method === 'GET' && file) {
        res.writeHead(200, { 'Content-Type': file.contentType });
        return res.end(file.body);
      }
      if (req.method === 'GET' && page) {
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
        return res.end(pageBytes(page));
      }
      if (req.method === 'GET' && pathname === '/queues') {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        return res.end('[]');
      }
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
      res.end('404 page not found\n');
    });
  });
  // WebSocket upgrades of a queue page opened after a redirect are refused; the tests here do not
  // look at the live channel.
  server.on('upgrade', (req, socket) => socket.destroy());
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
  };
}
