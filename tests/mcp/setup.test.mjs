// The set-up a new user follows: a fresh store, MCP access switched on, and the assistant's entry
// exactly as the back end hands it out, started by the official MCP client with nothing of the
// test's own environment. The program must serve that back end's store: a search finds a note
// written through HTTP.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { realpathSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { MCP_SERVER, makeHome, startBackend, callText } from './support.mjs';

let home;
let backend;

before(async () => {
  home = makeHome();
  backend = await startBackend(home);
});

after(async () => {
  await backend?.stop();
  home?.remove();
});

test('the handed-out entry starts the program on the back end\'s store and port', async () => {
  await backend.api('POST', '/api/mcp/enable', { enabled: true });
  await backend.api('POST', '/api/notes', { title: 'Lighthouse', text: '<p>The lighthouse keeper logs every storm</p>' });

  const handedOut = await backend.api('GET', '/api/mcp/config');
  const entry = JSON.parse(handedOut.config_json).mcpServers.zoral;
  assert.equal(realpathSync(entry.command), realpathSync(MCP_SERVER));
  assert.equal(entry.env.ZORAL_API_PORT, String(backend.port));

  // As an assistant does, the client adds the entry's environment to a small default one (HOME,
  // PATH, ...: the test process's own, whose HOME is not the test's home).
  const transport = new StdioClientTransport({ command: entry.command, args: entry.args, env: entry.env, stderr: 'pipe' });
  const client = new Client({ name: 'zoral-setup-test', version: '1.0.0' });
  await client.connect(transport);
  try {
    const text = await callText(client, 'search', { query: 'lighthouse storm' });
    assert.ok(text.includes('Lighthouse'), text);
  } finally {
    await client.close();
  }
});
