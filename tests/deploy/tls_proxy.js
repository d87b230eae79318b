// A real nginx, run as the current user from a temporary prefix, with the production site file
// rendered for loopback ports and a throw-away certificate.
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SITE_FILE = process.env.QS_NGINX_SITE || path.join(here, '../../deploy/nginx/queue-server.conf');
const NGINX = process.env.QS_NGINX || 'nginx';
const OPENSSL = process.env.QS_OPENSSL || 'openssl';

// A port that was free a moment ago; nginx cannot bind port 0 and report it, so a start that
// loses the race to another process is retried with fresh ports.
export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export function makeCertificate(dir) {
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  execFileSync(OPENSSL, ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-days', '1', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1',
    '-keyout', key, '-out', cert], { stdio: ['ignore', 'ignore', 'pipe'] });
  return { cert, key };
}

// The production site with its placeholders replaced. Every substitution must have hit: if the
// production file changes shape, the test would otherwise quietly proxy to :8080 or listen on :443.
export function renderSite({ httpPort, tlsPort, upstreamPort, cert, key }) {
  const text = execFileSync('sed', [
    '-e', `s/listen 80;/listen 127.0.0.1:${httpPort};/`,
    '-e', `s/listen 443 ssl/listen 127.0.0.1:${tlsPort} ssl/`,
    '-e', '/listen \\[::\\]:/d',
    '-e', `s/server 127\\.0\\.0\\.1:8080;/server 127.0.0.1:${upstreamPort};/`,
    '-e', `s#/etc/ssl/queue-server/fullchain\\.pem#${cert}#`,
    '-e', `s#/etc/ssl/queue-server/privkey\\.pem#${key}#`,
    '-e', 's/server_name queue\\.example\\.org;/server_name 127.0.0.1;/',
    SITE_FILE,
  ], { encoding: 'utf8' });
  const expected = [
    `listen 127.0.0.1:${httpPort};`, `listen 127.0.0.1:${tlsPort} ssl`, `server 127.0.0.1:${upstreamPort};`,
    `ssl_certificate     ${cert};`, `ssl_certificate_key ${key};`, 'server_name 127.0.0.1;',
  ];
  for (const want of expected) {
    if (!text.includes(want)) throw new Error(`rendered site lacks "${want}": ${SITE_FILE} changed shape`);
  }
  for (const stale of [/\b8080\b/, /:443\b/, /listen 443/, /listen 80;/, /\[::\]/, /\/etc\/ssl\//]) {
    if (stale.test(text.replace(/#.*$/gm, ''))) throw new Error(`rendered site still has ${stale}`);
  }
  return text;
}

function mainConfig(dir) {
  // As root the workers would switch to "nobody", who cannot read the private temp folder.
  const user = process.getuid() === 0 ? `user ${os.userInfo().username};\n` : '';
  return `${user}daemon off;
master_process on;
worker_processes 1;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log info;
events { worker_connections 256; }
http {
    access_log ${dir}/access.log;
    client_body_temp_path ${dir}/tmp/body;
    proxy_temp_path ${dir}/tmp/proxy;
    fastcgi_temp_path ${dir}/tmp/fastcgi;
    uwsgi_temp_path ${dir}/tmp/uwsgi;
    scgi_temp_path ${dir}/tmp/scgi;
    include ${dir}/site.conf;
}
`;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function canConnect(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

export class TlsProxy {
  constructor(dir, upstreamPort) {
    this.dir = dir;
    this.upstreamPort = upstreamPort;
    this.child = null;
    this.log = '';
    mkdirSync(path.join(dir, 'tmp'), { recursive: true });
    Object.assign(this, makeCertificate(dir));
  }

  get origin() {
    return `https://127.0.0.1:${this.tlsPort}`;
  }

  get httpOrigin() {
    return `http://127.0.0.1:${this.httpPort}`;
  }

  // Picks ports on the first start; a restart keeps them, as a restarted proxy on a host would.
  async start() {
    for (let attempt = 0; ; attempt++) {
      if (!this.tlsPort || attempt > 0) {
        this.httpPort = await freePort();
        this.tlsPort = await freePort();
        if (this.httpPort === this.tlsPort) continue;
        writeFileSync(path.join(this.dir, 'site.conf'), renderSite(this));
        writeFileSync(path.join(this.dir, 'nginx.conf'), mainConfig(this.dir));
        this.test();
      }
      const how = await this.launch();
      if (how === 'up') return this;
      if (how !== 'port taken' || attempt >= 4) throw new Error(`nginx did not start (${how}):\n${this.log}`);
    }
  }

  test() {
    const args = ['-t', '-q', '-p', this.dir, '-c', path.join(this.dir, 'nginx.conf'), '-e', path.join(this.dir, 'error.log')];
    try {
      execFileSync(NGINX, args, { stdio: ['ignore', 'pipe', 'pipe'], encoding: 'utf8' });
    } catch (err) {
      throw new Error(`nginx rejects the rendered site: ${err.stderr || err.message}`);
    }
  }

  async launch() {
    const args = ['-p', this.dir, '-c', path.join(this.dir, 'nginx.conf'), '-e', path.join(this.dir, 'error.log')];
    // A group of its own, so that even a master that has to be killed takes its workers along.
    const child = spawn(NGINX, args, { stdio: ['ignore', 'ignore', 'pipe'], detached: true });
    this.child = child;
    child.stderr.on('data', (d) => (this.log += d));
    this.exited = new Promise((resolve) => child.once('exit', (code, sig) => resolve({ code, sig })));
    const end = Date.now() + 15000;
    while (Date.now() < end) {
      if (child.exitCode !== null || child.signalCode !== null) {
        const errors = this.log + this.errorLog();
        return /Address already in use/.test(errors) ? 'port taken' : `exited ${child.exitCode ?? child.signalCode}`;
      }
      if ((await canConnect(this.tlsPort)) && (await canConnect(this.httpPort))) return 'up';
      await sleep(50);
    }
    await this.stop();
    return 'not listening after 15 s';
  }

  errorLog() {
    try {
      return readFileSync(path.join(this.dir, 'error.log'), 'utf8');
    } catch {
      return '';
    }
  }

  // For the process's exit handler, which cannot wait.
  killNow() {
    const child = this.child;
    if (child && child.exitCode === null && child.signalCode === null) {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {}
    }
  }

  // Fast shutdown: the master ends its workers, and with them every proxied connection.
  async stop() {
    const child = this.child;
    if (!child || child.exitCode !== null || child.signalCode !== null) return;
    child.kill('SIGTERM');
    let timer;
    const late = new Promise((resolve) => (timer = setTimeout(() => resolve(null), 10000)));
    const done = await Promise.race([this.exited, late]);
    clearTimeout(timer);
    if (!done) {
      process.kill(-child.pid, 'SIGKILL');
      await this.exited;
    }
  }
}
