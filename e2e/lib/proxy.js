// A TCP relay on loopback in front of the real server, for the links a phone meets: one that goes
// down (connections refused and cut) and one that silently swallows everything.
import net from 'node:net';

export class LinkProxy {
  constructor(targetPort) {
    this.targetPort = targetPort;
    this.mode = 'up'; // 'up', 'down' (refuse and cut) or 'silent' (accept, forward nothing)
    this.pairs = new Set();
    this.server = net.createServer((client) => this.accept(client));
  }

  async start() {
    await new Promise((r) => this.server.listen(0, '127.0.0.1', r));
    this.port = this.server.address().port;
    return this;
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  accept(client) {
    if (this.mode === 'down') return client.destroy();
    const upstream = net.connect(this.targetPort, '127.0.0.1');
    const pair = { client, upstream };
    this.pairs.add(pair);
    const forward = (from, to) => from.on('data', (d) => { if (this.mode === 'up') to.write(d); });
    forward(client, upstream);
    forward(upstream, client);
    const close = () => {
      this.pairs.delete(pair);
      client.destroy();
      upstream.destroy();
    };
    client.on('close', close).on('error', close);
    upstream.on('close', close).on('error', close);
  }

  // From now on nothing passes either way, on open and new connections, and nothing is closed.
  silence() {
    this.mode = 'silent';
  }

  // Cuts every connection and refuses new ones.
  down() {
    this.mode = 'down';
    for (const { client, upstream } of this.pairs) {
      client.destroy();
      upstream.destroy();
    }
  }

  // Data that arrived while silent is lost; connections opened since then stay useless, as over
  // a real link whose packets were dropped, until the page replaces them.
  up() {
    this.mode = 'up';
  }

  close() {
    this.down();
    return new Promise((r) => this.server.close(r));
  }
}
