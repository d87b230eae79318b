// Launching Debian's chromium through playwright-core; no browser is ever downloaded.
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { chromium } from 'playwright-core';

export const PHONE = { viewport: { width: 360, height: 740 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };
export const DESKTOP = { viewport: { width: 1280, height: 800 } };

function chromiumPath() {
  if (process.env.QS_CHROMIUM) return process.env.QS_CHROMIUM;
  try {
    return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
  } catch {
    throw new Error('chromium not found on PATH (install the Debian package "chromium")');
  }
}

export async function launch() {
  return chromium.launch({
    executablePath: chromiumPath(),
    // The sandbox needs user namespaces, which CI containers running as root often lack.
    args: ['--no-sandbox', '--disable-gpu', '--lang=ru-RU'],
  });
}

export function artifactsDir() {
  const dir = process.env.QS_ARTIFACTS_DIR || path.join(os.tmpdir(), 'qs-artifacts');
  mkdirSync(dir, { recursive: true });
  return dir;
}

// Retries an assertion until it holds or the time is up; the page redraws asynchronously after
// each message, so a single immediate check would race it.
export async function eventually(check, { timeout = 5000, interval = 25 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (err) {
      if (Date.now() > end) throw err;
      await new Promise((r) => setTimeout(r, interval));
    }
  }
}
