// Runs the real queue-server on a loopback port with its own store file.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

export function serverBinary() {
  const bin = process.env.QS_SERVER_BIN;
  if (!bin) throw new Error('QS_SERVER_BIN must name the queue-server executable');
  return bin;
}

export class QueueServer {
  // `env`: settings of its own, e.g. { QUEUE_SERVER_KEEP_PLACES: '1' }.
  constructor({ graceMs, env = {} } = {}) {
    this.dir = mkdtempSync(path.join(os.tmpdir(), 'qs-e2e-'));
    this.dbPath = path.join(this.dir, 'queues.db');
    this.graceMs = graceMs;
    this.env = env;
    this.port = 0;
    this.child = null;
    this.log = '';
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  // Starts the server; the first start takes any free port, later ones reuse it. A restart may
  // find the port still held for a moment by the killed process, so it tries a few times.
  async start() {
    for (let attempt = 1; ; attempt++) {
      try {
        return await this.startOnce();
      } catch (err) {
        if (this.port === 0 || attempt === 5) throw err;
        await new Promise((r) => setTimeout(r, 300));
      }
    }
  }

  async startOnce() {
    const env = { ...process.env, ...this.env, QUEUE_SERVER_TEST_ADDR: `127.0.0.1:${this.port}`, DB_PATH: this.dbPath };
    if (this.graceMs) env.QUEUE_SERVER_TEST_GRACE_MS = String(this.graceMs);
    const child = spawn(serverBinary(), [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.child = child;
    child.stderr.on('data', (d) => (this.log += d));
    const exited = new Promise((resolve) => child.once('exit', (code, sig) => resolve({ code, sig })));
    this.exited = exited;
    const lines = readline.createInterface({ input: child.stdout });
    const first = new Promise((resolve) => lines.once('line', resolve));
    let timer;
    const timeout = new Promise((resolve) => (timer = setTimeout(() => resolve('timeout'), 20000)));
    const got = await Promise.race([first, exited.then((e) => ({ exited: e })), timeout]);
    clearTimeout(timer);
    if (typeof got !== 'string' || !/^\d+$/.test(got)) {
      child.kill('SIGKILL');
      throw new Error(`queue-server did not report its port (${JSON.stringify(got)}); log:\n${this.log}`);
    }
    this.port = Number(got);
    return this;
  }

  // Kills the process the hard way, as losing the machine would; the store stays as it was.
  async kill() {
    if (!this.child || this.child.exitCode !== null || this.child.signalCode !== null) return;
    this.child.kill('SIGKILL');
    await this.exited;
  }

  // Sends SIGTERM, as an operator's restart does, and waits for the process to end: {code, sig}.
  // A process that is still there after `timeoutMs` is killed and the wait fails.
  async terminate(timeoutMs = 15000) {
    if (!this.child || this.child.exitCode !== null || this.child.signalCode !== null) {
      throw new Error('queue-server is not running');
    }
    this.child.kill('SIGTERM');
    let timer;
    const late = new Promise((resolve) => (timer = setTimeout(() => resolve('late'), timeoutMs)));
    const got = await Promise.race([this.exited, late]);
    clearTimeout(timer);
    if (got === 'late') {
      await this.kill();
      throw new Error(`queue-server still ran ${timeoutMs} ms after SIGTERM; log:\n${this.log}`);
    }
    return got;
  }

  async stop() {
    await this.kill();
    rmSync(this.dir, { recursive: true, force: true });
  }
}
