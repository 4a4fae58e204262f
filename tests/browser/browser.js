// Debian's chromium, headless, driven by puppeteer-core over a pipe (no port of its own), for the
// browser tests. chromiumMissing() says why it cannot run here.

import { existsSync } from 'node:fs';
import puppeteer from 'puppeteer-core';

export const chromium = process.env.CHROMIUM ?? '/usr/bin/chromium';

export function chromiumMissing() {
  return existsSync(chromium) ? null : `no chromium at ${chromium}`;
}

// `profile`: a folder for the browser's profile, which the caller removes.
export function launchChromium(profile) {
  const args = [
    '--headless',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--disable-dev-shm-usage',
  ];
  // Chromium's sandbox cannot start as root; anyone else keeps it.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return puppeteer.launch({
    executablePath: chromium,
    headless: false,
    pipe: true,
    userDataDir: profile,
    args,
    protocolTimeout: 60_000,
  });
}
