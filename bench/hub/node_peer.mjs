// Bench-only comparison peer: the plain way to broadcast with the ws package on Node. Upgrades
// GET /q/<id>/ws, keeps a small state per queue, answers init with hello and state, join with
// joined, and broadcasts one JSON snapshot to every client of the queue on each join and done,
// in the same message shapes as queue-server. Single-threaded, as Node is.
//
//   node node_peer.mjs            listens on 127.0.0.1, an ephemeral port, printed on stdout
import { createServer } from 'node:http';
import { randomBytes } from 'node:crypto';
import { WebSocketServer } from 'ws';

const queues = new Map();

function queueFor(id) {
  let q = queues.get(id);
  if (!q) {
    q = { name: 'bench', counter: 0, entries: [], clients: new Set() };
    queues.set(id, q);
  }
  return q;
}

function stateJSON(q) {
  const entries = q.entries.map((e) => ({
    id: e.id, number: e.number, name: e.name, joinedAt: e.joinedAt, status: 'active',
  }));
  return JSON.stringify({
    avgDuration: null, counter: q.counter, entries, name: q.name, type: 'state',
  });
}

function broadcast(q) {
  // Encoded once; the same bytes go to every client.
  const data = Buffer.from(stateJSON(q));
  for (const c of q.clients) c.send(data, { binary: false });
}

const http = createServer((req, res) => {
  res.writeHead(404).end();
});
const wss = new WebSocketServer({ noServer: true, maxPayload: 4096, perMessageDeflate: false });

http.on('upgrade', (req, socket, head) => {
  const m = /^\/q\/([^/]+)\/ws$/.exec(req.url);
  if (!m) {
    socket.destroy();
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    const q = queueFor(m[1]);
    q.clients.add(ws);
    let token = '';
    ws.on('message', (raw) => {
      let msg;
      try {
        msg = JSON.parse(raw.toString());
      } catch {
        return;
      }
      if (msg.type === 'init') {
        ws.send(JSON.stringify({ type: 'hello', yourEntryId: null }));
        ws.send(stateJSON(q));
      } else if (msg.type === 'join') {
        const e = {
          id: randomBytes(8).toString('hex'), number: ++q.counter, name: msg.name || undefined,
          joinedAt: Date.now(), token: randomBytes(16).toString('hex'),
        };
        q.entries.push(e);
        token = e.token;
        ws.send(JSON.stringify({ type: 'joined', yourEntryId: e.id, yourToken: e.token }));
        broadcast(q);
      } else if (msg.type === 'done') {
        const i = q.entries.findIndex((e) => e.token === token);
        if (token && i >= 0) {
          q.entries.splice(i, 1);
          token = '';
          broadcast(q);
        }
      }
    });
    ws.on('close', () => q.clients.delete(ws));
    ws.on('error', () => {});
  });
});

http.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${http.address().port}\n`);
});
