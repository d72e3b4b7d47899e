// Shared fixtures of the MCP tests: a temporary home, the real back end on a free loopback port
// in that home, the MCP program started through the official SDK client, and sqlite3 for the
// database work the routes do not cover. Program paths come from ZORAL_BACKEND and ZORAL_MCP_SERVER.
import { spawn, execFileSync } from 'node:child_process';
import { before, after } from 'node:test';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

export const BACKEND = process.env.ZORAL_BACKEND;
export const MCP_SERVER = process.env.ZORAL_MCP_SERVER;
if (!BACKEND || !MCP_SERVER) throw new Error('ZORAL_BACKEND and ZORAL_MCP_SERVER must name the two programs');

// HOME and the XDG folders of one test, all inside one temporary folder.
export function makeHome() {
  const root = mkdtempSync(join(tmpdir(), 'zoral-mcp-'));
  const env = {
    HOME: root,
    XDG_DATA_HOME: join(root, 'data'),
    XDG_CONFIG_HOME: join(root, 'config'),
    XDG_CACHE_HOME: join(root, 'cache'),
  };
  return { root, env, dbPath: join(root, 'data', 'zoral', 'zoral.db'), remove: () => rmSync(root, { recursive: true, force: true }) };
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The real back end on the home, healthy before this resolves.
export async function startBackend(home) {
  const port = await freePort();
  const child = spawn(BACKEND, ['--host', '127.0.0.1', '--port', String(port)], {
    env: { ...process.env, ...home.env },
    cwd: home.root,
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  child.stderr.on('data', (chunk) => { log += chunk; });
  const base = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 30000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`zoral-backend exited early:\n${log}`);
    try {
      if ((await fetch(`${base}/api/health`)).ok) break;
    } catch {
      // not listening yet
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  const api = async (method, path, body) => {
    const reply = await fetch(base + path, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await reply.text();
    if (!reply.ok) throw new Error(`${method} ${path} answered ${reply.status}: ${text}`);
    return text ? JSON.parse(text) : null;
  };
  const stop = () => new Promise((resolve) => {
    if (child.exitCode !== null) return resolve();
    child.once('exit', resolve);
    child.kill('SIGTERM');
  });
  return { api, stop, port };
}

// One home with the real back end on it and MCP access switched on, for the tests of one file:
// the returned object's home and backend are set once the file's first test starts.
export function backendForFile() {
  const fixture = {};
  before(async () => {
    fixture.home = makeHome();
    fixture.backend = await startBackend(fixture.home);
    await fixture.backend.api('POST', '/api/mcp/enable', { enabled: true });
  });
  after(async () => {
    await fixture.backend?.stop();
    fixture.home?.remove();
  });
  return fixture;
}

// Runs SQL on the home's database with Debian's sqlite3; answers the rows as objects.
export function sql(home, statement) {
  const out = execFileSync('sqlite3', ['-json', '-cmd', '.timeout 5000', home.dbPath, statement], { encoding: 'utf8' });
  return out.trim() ? JSON.parse(out) : [];
}

// The MCP program for one client through the SDK. `errors` collects every onerror report.
export async function connectClient(home, clientId, extraEnv = {}) {
  const env = { ...home.env, ...extraEnv };
  if (clientId !== undefined) env.ZORAL_MCP_CLIENT = clientId;
  const transport = new StdioClientTransport({ command: MCP_SERVER, args: [], env, stderr: 'pipe' });
  let stderr = '';
  transport.stderr.on('data', (chunk) => { stderr += chunk; });
  const client = new Client({ name: 'zoral-tests', version: '1.0.0' });
  const errors = [];
  client.onerror = (error) => errors.push(error);
  await client.connect(transport);
  // The process object, to read its exit; the transport forgets it on close.
  const child = transport._process;
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return { client, transport, errors, exited, stderr: () => stderr };
}

// The call's one text item and its error flag (false when the reply leaves it out).
export async function callTool(client, name, args = {}) {
  const result = await client.callTool({ name, arguments: args });
  if (result.content.length !== 1 || result.content[0].type !== 'text') throw new Error(`unexpected content ${JSON.stringify(result)}`);
  return { text: result.content[0].text, isError: result.isError === true };
}

// The text of a call that must not be flagged as failed.
export async function callText(client, name, args = {}) {
  const { text, isError } = await callTool(client, name, args);
  if (isError) throw new Error(`isError set: ${text}`);
  return text;
}

export function profile(rows, clientId) {
  return rows.connections.find((row) => row.client_id === clientId);
}

// The raw program on the home, for what the SDK's client cannot send or read (batches, id-first
// lines): lines go in as written, replies come out one line at a time.
export function startRaw(home, clientId = 'claude-desktop') {
  const child = spawn(MCP_SERVER, [], { env: { ...home.env, ZORAL_MCP_CLIENT: clientId }, stdio: ['pipe', 'pipe', 'ignore'] });
  let buffered = '';
  const lines = [];
  const waiting = [];
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    buffered += chunk;
    for (let end = buffered.indexOf('\n'); end >= 0; end = buffered.indexOf('\n')) {
      lines.push(buffered.slice(0, end));
      buffered = buffered.slice(end + 1);
    }
    while (waiting.length && lines.length) waiting.shift()(lines.shift());
  });
  child.stdout.on('end', () => { while (waiting.length) waiting.shift()(null); });
  return {
    write: (text) => new Promise((resolve) => child.stdin.write(text, resolve)),
    // The next reply line as parsed JSON; null once the output has ended.
    next: () => new Promise((resolve) => (lines.length ? resolve(lines.shift()) : waiting.push(resolve)))
      .then((line) => (line === null ? null : JSON.parse(line))),
    close: () => new Promise((resolve) => {
      if (child.exitCode !== null) return resolve();
      child.once('exit', resolve);
      child.stdin.end();
    }),
  };
}

// Holds the database's write lock from another process until release() is called.
export async function holdWriteLock(home) {
  const holder = spawn('sqlite3', ['-cmd', '.timeout 5000', home.dbPath], { stdio: ['pipe', 'pipe', 'inherit'] });
  holder.stdout.setEncoding('utf8');
  const locked = new Promise((resolve) => holder.stdout.on('data', (chunk) => chunk.includes('locked') && resolve()));
  holder.stdin.write("BEGIN IMMEDIATE;\nSELECT 'locked';\n");
  await locked;
  return {
    release: () => new Promise((resolve) => {
      holder.once('exit', resolve);
      holder.stdin.end('COMMIT;\n');
    }),
  };
}
