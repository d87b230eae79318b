// Bench-only comparison peer: Bun's built-in WebSocket server with topic publish. Upgrades
// GET /q/<id>/ws, keeps a small state per queue, answers init with hello and state, join with
// joined, and publishes one JSON snapshot to the queue's topic on each join and done, in the
// same message shapes as queue-server and the Node peer. Single-threaded, as Bun is.
//
//   bun bun_peer.mjs             listens on 127.0.0.1, an ephemeral port, printed on stdout
import { randomBytes } from 'node:crypto';

const queues = new Map();

function queueFor(id) {
  let q = queues.get(id);
  if (!q) {
    q = { name: 'bench', counter: 0, entries: [] };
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

let server;

function broadcast(id, q) {
  // Encoded once; the topic hands the same bytes to every subscriber.
  server.publish(id, stateJSON(q));
}

server = Bun.serve({
  hostname: '127.0.0.1',
  port: 0,
  fetch(req, srv) {
    const m = /^\/q\/([^/]+)\/ws$/.exec(new URL(req.url).pathname);
    if (m && srv.upgrade(req, { data: { id: m[1], token: '' } })) return undefined;
    return new Response(null, { status: 404 });
  },
  websocket: {
    maxPayloadLength: 4096,
    perMessageDeflate: false,
    // Never drop a slow viewer on its own; the load generator reads everything.
    backpressureLimit: 64 * 1024 * 1024,
    closeOnBackpressureLimit: false,
    open(ws) {
      ws.subscribe(ws.data.id);
    },
    message(ws, raw) {
      let msg;
      try {
        msg = JSON.parse(typeof raw === 'string' ? raw : raw.toString());
      } catch {
        return;
      }
      const id = ws.data.id;
      const q = queueFor(id);
      if (msg.type === 'init') {
        ws.send(JSON.stringify({ type: 'hello', yourEntryId: null }));
        ws.send(stateJSON(q));
      } else if (msg.type === 'join') {
        const e = {
          id: randomBytes(8).toString('hex'), number: ++q.counter, name: msg.name || undefined,
          joinedAt: Date.now(), token: randomBytes(16).toString('hex'),
        };
        q.entries.push(e);
        ws.data.token = e.token;
        ws.send(JSON.stringify({ type: 'joined', yourEntryId: e.id, yourToken: e.token }));
        broadcast(id, q);
      } else if (msg.type === 'done') {
        const i = q.entries.findIndex((e) => e.token === ws.data.token);
        if (ws.data.token && i >= 0) {
          q.entries.splice(i, 1);
          ws.data.token = '';
          broadcast(id, q);
        }
      }
    },
    close(ws) {
      ws.unsubscribe(ws.data.id);
    },
  },
});

process.stdout.write(`${server.port}\n`);
