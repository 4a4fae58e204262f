// Runs the aspservice host for a test: a copy of the demo site in a temporary folder, its database
// made from the demo schema (plus whatever SQL a test adds), the component registered, the test's
// own page files written into data/, then `aspservice serve` on 127.0.0.1 port 0.
//
// The build folder is $ASPSERVICE_BUILD_DIR, else ../../build from clients/js. hostMissing()
// says why the host cannot run here, so that a test can skip with that message.

import { spawn, spawnSync } from 'node:child_process';
import { cpSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const clientRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const repositoryRoot = resolve(clientRoot, '..', '..');
export const demoSite = join(repositoryRoot, 'examples', 'demo-site');
export const buildDir = resolve(clientRoot, process.env.ASPSERVICE_BUILD_DIR ?? join('..', '..', 'build'));
const aspservice = join(buildDir, 'bin', 'aspservice');
const module = join(buildDir, 'lib', 'quorl_aspservice.so');

export function hostMissing() {
  if (!existsSync(aspservice)) return `no aspservice binary at ${aspservice} (build the project first)`;
  if (!existsSync(module)) return `no component module at ${module} (build the project first)`;
  if (spawnSync('sqlite3', ['-version']).status !== 0) return 'no sqlite3 command to make the demo database';
  return null;
}

// The demo schema's CREATE TABLE for items, under another name: a table with a column of every
// declared type the demo uses, for tests that fill it with rows of their own.
export function itemsTableAs(name) {
  const schema = readFileSync(join(demoSite, 'schema', 'sqlite.sql'), 'utf8');
  const table = /CREATE TABLE items \([\s\S]*?\n\);/.exec(schema);
  if (table === null) throw new Error('the demo schema has no CREATE TABLE items');
  return table[0].replace('CREATE TABLE items', `CREATE TABLE ${name}`);
}

function run(command, args, input) {
  const result = spawnSync(command, args, { input, encoding: 'utf8' });
  if (result.status !== 0) {
    throw new Error(`${command} ${args.join(' ')} failed (${result.status}): ${result.stderr || result.stdout}`);
  }
}

// pages: { NAME: TOML text } written as data/NAME.asp.page; siteToml: settings added at the end of
// site.toml (a table of its own, say). Resolves once the host listens.
export async function startHost({ pages = {}, sql = '', siteToml: extraToml = '' } = {}) {
  const site = mkdtempSync(join(tmpdir(), 'dataxml-js-'));
  try {
    cpSync(demoSite, site, {
      recursive: true,
      filter: (path) => !/(demo\.db|registry|log\.txt)$/.test(path),
    });
    const schema = readFileSync(join(site, 'schema', 'sqlite.sql'), 'utf8');
    run('sqlite3', ['-bail', join(site, 'demo.db')], `${schema}\n${sql}\n`);
    run(aspservice, ['register', '--registry', join(site, 'registry'), module]);
    const siteToml = join(site, 'site.toml');
    // No access log, and a stop that does not wait out the drain delay a balancer would need.
    const extra = extraToml.includes('[limits]')
      ? extraToml.replace('[limits]', '[limits]\ndrain_delay = 0')
      : `${extraToml}\n[limits]\ndrain_delay = 0`;
    writeFileSync(siteToml, `access_log = ""\n${readFileSync(siteToml, 'utf8')}\n${extra}\n`);
    for (const [name, text] of Object.entries(pages)) writeFileSync(join(site, 'data', `${name}.asp.page`), text);
  } catch (error) {
    rmSync(site, { recursive: true, force: true });
    throw error;
  }

  const child = spawn(aspservice, ['serve', '--site', site, '--listen', '127.0.0.1:0'], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const exited = new Promise((resolveExit) => child.once('exit', (code, signal) => resolveExit({ code, signal })));
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => {
    if (stderr.length < 65536) stderr += text;
  });

  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 10_000);
      await exited;
      clearTimeout(timer);
    }
    rmSync(site, { recursive: true, force: true });
  };

  try {
    const url = await new Promise((resolveUrl, reject) => {
      let stdout = '';
      const timer = setTimeout(() => reject(new Error(`the host did not listen within 20 s: ${stderr}`)), 20_000);
      child.stdout.setEncoding('utf8');
      child.stdout.on('data', (text) => {
        stdout += text;
        const match = /^listening on (http:\/\/\S+)$/m.exec(stdout);
        if (match !== null) {
          clearTimeout(timer);
          resolveUrl(match[1]);
        }
      });
      exited.then(({ code, signal }) => {
        clearTimeout(timer);
        reject(new Error(`the host exited (${code ?? signal}) before it listened: ${stderr}`));
      });
    });
    // Later output (none is expected with the access log off) must not fill the pipe.
    child.stdout.resume();
    return { url, site, stop, stderr: () => stderr };
  } catch (error) {
    await stop();
    throw error;
  }
}
