// zoral-mcp-server through the official MCP client: what each profile lists and sees, texts for
// unknown tools with counters unchanged, profile changes applied at the next call, concurrent
// calls matched by id, and prompt clean exits. The real back end makes schema, content and profiles.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { MCP_SERVER, makeHome, startBackend, sql, connectClient, callText, callTool, profile } from './support.mjs';

// Every tool of the registry, in its order: what a profile with every right lists.
const ALL_TOOLS = ['search', 'get_note', 'get_read', 'get_find', 'get_person_context', 'get_entity_context', 'get_related_content',
  'create_note', 'create_note_from_file', 'create_task', 'discover', 'get_context', 'get_recent_activity', 'get_calendar', 'get_tasks',
  'save_url', 'add_tag'];

let home;
let backend;

before(async () => {
  home = makeHome();
  backend = await startBackend(home);
  await backend.api('POST', '/api/mcp/enable', { enabled: true });
  await backend.api('POST', '/api/notes', { title: 'First', text: 'Hello' });
  await backend.api('POST', '/api/notes', { title: 'Second', text: 'World' });
  await backend.api('POST', '/api/finds', { name: 'Lamp' });
});

after(async () => {
  await backend?.stop();
  home?.remove();
});

async function counters(clientId) {
  const row = profile(await backend.api('GET', '/api/mcp/connections'), clientId);
  return { reads: row.total_reads, writes: row.total_writes, lastSeen: row.last_seen_at };
}

test('initialize reports the server and each profile sees its own overview', async () => {
  const notesOnly = await backend.api('POST', '/api/mcp/connections', { client_id: 'notes-only', display_name: 'Notes' });
  await backend.api('PUT', `/api/mcp/connections/${notesOnly.id}/permissions`, {
    can_read_reads: false, can_read_finds: false, can_read_tasks: false, can_read_digests: false, can_create_note: false,
  });
  const cases = [
    { clientId: 'claude-desktop', tools: ALL_TOOLS, shows: ['- **Notes**: 2', '- **Finds**: 1', '**Total**: 3 items'], hides: ['not shared'] },
    { clientId: 'notes-only', tools: ['search', 'get_note', 'get_entity_context', 'get_related_content', 'discover', 'get_context', 'get_recent_activity'], shows: ['- **Notes**: 2', '**Total**: 2 items', '_Some content types are not shared'], hides: ['Finds'] },
    { clientId: 'someone-else', tools: ['discover'], shows: ['_No content yet._', '_Some content types are not shared'], hides: ['Notes'] },
    { clientId: undefined, tools: ['discover'], shows: ['_No content yet._'], hides: ['Notes'] },
  ];
  for (const { clientId, tools: expected, shows, hides } of cases) {
    const { client, errors } = await connectClient(home, clientId);
    try {
      assert.deepEqual(client.getServerVersion(), { name: 'zoral', version: '0.1.9' });
      assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: true } });
      const { tools } = await client.listTools();
      assert.deepEqual(tools.map((tool) => tool.name), expected, clientId);
      const discover = tools.find((tool) => tool.name === 'discover');
      assert.deepEqual(discover.inputSchema, { type: 'object', properties: {} });
      assert.equal(discover.outputSchema, undefined);
      const text = await callText(client, 'discover');
      for (const line of shows) assert.ok(text.includes(line), `${clientId}: ${line} in\n${text}`);
      for (const line of hides) assert.ok(!text.includes(line), `${clientId}: no ${line} in\n${text}`);
      assert.deepEqual(errors, []);
    } finally {
      await client.close();
    }
  }
});

test('calls are counted for the profile that granted them, unknown tools are not', async () => {
  const before = await counters('claude-desktop');
  const { client, errors } = await connectClient(home, 'claude-desktop');
  try {
    assert.ok((await counters('claude-desktop')).lastSeen, 'the start marks the profile as seen');
    assert.equal(await callText(client, 'no_such_tool'), `Unknown tool: no_such_tool. Available tools: ${ALL_TOOLS.join(', ')}`);
    assert.equal(await callText(client, 'Discover'), `Unknown tool: Discover. Available tools: ${ALL_TOOLS.join(', ')}`);
    assert.equal((await counters('claude-desktop')).reads, before.reads);
    await callText(client, 'discover');
    await callText(client, 'discover', { ignored: [1, 2, 3] });
    assert.equal((await counters('claude-desktop')).reads, before.reads + 2);
    assert.equal((await counters('claude-desktop')).writes, before.writes);
    assert.deepEqual(errors, []);
  } finally {
    await client.close();
  }
  // An unknown client counts on the fallback profile.
  const fallback = await counters('default');
  const { client: stranger } = await connectClient(home, 'stranger');
  try {
    await callText(stranger, 'discover');
  } finally {
    await stranger.close();
  }
  assert.equal((await counters('default')).reads, fallback.reads + 1);
});

test('changes made in the app apply at the next call', async () => {
  const { client, errors } = await connectClient(home, 'claude-desktop');
  try {
    assert.ok((await callText(client, 'discover')).includes('- **Finds**: 1'));
    await backend.api('POST', '/api/mcp/enable', { enabled: false });
    const off = await callText(client, 'discover');
    assert.ok(off.includes("MCP access is off in Zoral's settings"), off);
    assert.ok(!off.includes('Notes'), off);
    await backend.api('POST', '/api/mcp/enable', { enabled: true });
    await backend.api('PUT', '/api/mcp/connections/conn-claude-desktop/permissions', { can_read_finds: false });
    const narrowed = await callText(client, 'discover');
    assert.ok(!narrowed.includes('Finds'), narrowed);
    assert.ok(narrowed.includes('- **Notes**: 2'), narrowed);
    await backend.api('POST', '/api/notes', { title: 'Raw', text: 'x' });
    assert.ok((await callText(client, 'discover')).includes('- **Notes**: 3'));
    assert.deepEqual(errors, []);
  } finally {
    await backend.api('PUT', '/api/mcp/connections/conn-claude-desktop/permissions', { can_read_finds: true });
    await client.close();
  }
});

test('calls in flight are answered by id, and close() ends the program at once with status 0', async () => {
  const { client, errors, exited } = await connectClient(home, 'claude-desktop');
  const replies = await Promise.all([
    client.ping(),
    callText(client, 'discover'),
    client.listTools(),
    callText(client, 'missing'),
    client.ping(),
    callText(client, 'discover'),
  ]);
  assert.deepEqual(replies[0], {});
  assert.ok(replies[1].startsWith('# Zoral — Your Knowledge Base'));
  assert.deepEqual(replies[2].tools.map((tool) => tool.name), ALL_TOOLS);
  assert.equal(replies[3], `Unknown tool: missing. Available tools: ${ALL_TOOLS.join(', ')}`);
  assert.equal(replies[5], replies[1]);
  const started = Date.now();
  await client.close();
  const { code, signal } = await exited;
  assert.ok(Date.now() - started < 1500, `close took ${Date.now() - started} ms`);
  assert.equal(signal, null);
  assert.equal(code, 0);
  assert.deepEqual(errors, []);
});

test('without a database the program grants nothing, says why at every call and creates nothing', async () => {
  const empty = makeHome();
  try {
    const { client, errors, stderr } = await connectClient(empty, 'claude-desktop');
    try {
      assert.deepEqual((await client.listTools()).tools.map((tool) => tool.name), ['discover']);
      for (const name of ['discover', 'search', 'create_note']) {
        const { text, isError } = await callTool(client, name, { query: 'x', text: 'x' });
        assert.ok(text.startsWith(`Error executing ${name}: Cannot open the Zoral database at ${empty.dbPath}: `), text);
        assert.equal(isError, true, name);
      }
      assert.ok(stderr().includes(' - WARNING - '), stderr());
      assert.ok(stderr().includes(empty.dbPath), `the warning names no path: ${stderr()}`);
      assert.deepEqual(errors, []);
    } finally {
      await client.close();
    }
    assert.equal(existsSync(join(empty.root, 'data')), false);
  } finally {
    empty.remove();
  }
});

test('only an unforeseen failure is flagged as an error, refusals and not-found texts are not', async () => {
  const broken = makeHome();
  try {
    const owner = await startBackend(broken);
    await owner.api('POST', '/api/mcp/enable', { enabled: true });
    await owner.stop();
    sql(broken, 'ALTER TABLE finds RENAME TO finds_elsewhere');
    const { client, errors } = await connectClient(broken, 'claude-desktop');
    try {
      const cases = [
        { name: 'get_find', args: { find_id: 'f1' }, starts: 'Error executing get_find: ', isError: true },
        { name: 'get_find', args: {}, starts: 'Please provide a find_id.', isError: false },
        { name: 'get_note', args: { note_id: 'missing' }, starts: 'Note not found (ID: missing).', isError: false },
        { name: 'nope', args: {}, starts: 'Unknown tool: nope.', isError: false },
      ];
      for (const { name, args, starts, isError } of cases) {
        const reply = await callTool(client, name, args);
        assert.ok(reply.text.startsWith(starts), `${name}: ${reply.text}`);
        assert.equal(reply.isError, isError, `${name}: ${reply.text}`);
      }
      assert.deepEqual(errors, []);
    } finally {
      await client.close();
    }
  } finally {
    broken.remove();
  }
});

// The raw program: stop signals and a closed output end it with status 0.
function runRaw(input, { signal, closeStdout } = {}) {
  return new Promise((resolve) => {
    const child = spawn(MCP_SERVER, [], { env: { ...home.env, ZORAL_MCP_CLIENT: 'claude-desktop' }, stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      if (signal && out.includes('\n')) child.kill(signal);
    });
    child.stderr.on('data', (chunk) => { err += chunk; });
    child.on('exit', (code, exitSignal) => resolve({ code, exitSignal, out, err }));
    if (closeStdout) child.stdout.destroy();
    child.stdin.write(input);
    if (!signal) child.stdin.end();
  });
}

test('SIGTERM, SIGINT, end of input and a closed output each end the program with status 0', async () => {
  const ping = '{"jsonrpc":"2.0","id":1,"method":"ping"}\n';
  for (const signal of ['SIGTERM', 'SIGINT']) {
    const { code, exitSignal, out } = await runRaw(ping, { signal });
    assert.deepEqual({ code, exitSignal }, { code: 0, exitSignal: null }, signal);
    assert.equal(out, '{"jsonrpc":"2.0","id":1,"result":{}}\n');
  }
  const eof = await runRaw(ping + '{"jsonrpc":"2.0","id":2,"method":"ping"}');
  assert.equal(eof.code, 0);
  assert.equal(eof.out.split('\n').filter(Boolean).length, 2);
  const closed = await runRaw(ping.repeat(2000), { closeStdout: true });
  assert.deepEqual({ code: closed.code, exitSignal: closed.exitSignal }, { code: 0, exitSignal: null });
  assert.match(eof.err, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - zoral\.mcp - INFO - MCP server starting for client 'claude-desktop' \(type=first_party, read=\[/m);
});
