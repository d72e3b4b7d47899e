// The MCP wire protocol as a client lives it: every message answered by its own id (also one the
// program cannot read), batches for the protocol version that has them, a changed tool list
// announced, and a call cancelled while it waits never run. The real back end makes the store.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ErrorCode, JSONRPCErrorSchema, JSONRPCResultResponseSchema } from '@modelcontextprotocol/sdk/types.js';
import { MCP_SERVER, backendForFile, connectClient, callText, sql, startRaw, holdWriteLock } from './support.mjs';

const fixture = backendForFile();

// The call's outcome, or a failure as soon as the client reports a message it could not match:
// a reply without the request's id leaves the call itself waiting for its time-out.
function answered(connection, call) {
  const unmatched = new Promise((_, reject) => {
    const report = connection.client.onerror;
    connection.client.onerror = (error) => {
      report(error);
      reject(new Error(`the client could not match a reply: ${error.message}`));
    };
  });
  return Promise.race([call, unmatched]);
}

function nested(depth) {
  let value = 'bottom';
  for (let level = 0; level < depth; ++level) value = [value];
  return value;
}

test('a lone surrogate is read as U+FFFD and a message nested too deeply is refused by its id', async () => {
  const connection = await connectClient(fixture.home, 'claude-desktop');
  const { client, errors } = connection;
  try {
    // JSON.stringify writes a cut emoji as the escape \ud83d, which is valid JSON text.
    const created = await answered(connection, callText(client, 'create_note', { text: 'Cut emoji \ud83d here', title: 'Cut' }));
    assert.ok(created.startsWith('**Note created successfully**'), created);
    const id = created.match(/- \*\*ID\*\*: `([^`]+)`/)[1];
    assert.ok((await callText(client, 'get_note', { note_id: id })).includes('Cut emoji \ufffd here'));

    const deep = client.callTool({ name: 'create_note', arguments: { text: 'deep', extra: nested(200) } });
    await assert.rejects(answered(connection, deep), (error) => {
      assert.equal(error.code, ErrorCode.ParseError);
      assert.match(error.message, /nested too deeply/);
      return true;
    });
    assert.equal(sql(fixture.home, "SELECT COUNT(*) AS n FROM notes WHERE title = 'deep'")[0].n, 0);
    assert.deepEqual(errors, []);
  } finally {
    await client.close();
  }
});

test('a line too long to read is refused by the id at its start', async () => {
  // The SDK's transport and schema read the reply; the line is written id first, as clients
  // that put the id before the parameters do.
  const transport = new StdioClientTransport({ command: MCP_SERVER, args: [], env: { ...fixture.home.env, ZORAL_MCP_CLIENT: 'claude-desktop' } });
  const replies = [];
  const errors = [];
  const arrived = new Promise((resolve) => {
    transport.onmessage = (message) => { replies.push(message); resolve(); };
    transport.onerror = (error) => { errors.push(error); resolve(); };
  });
  await transport.start();
  try {
    await transport.send({ jsonrpc: '2.0', id: 'long-1', method: 'tools/call',
      params: { name: 'create_note', arguments: { text: 'x'.repeat(33 * 1024 * 1024) } } });
    await arrived;
    assert.deepEqual(errors, []);
    assert.equal(replies.length, 1);
    const reply = JSONRPCErrorSchema.parse(replies[0]);
    assert.equal(reply.id, 'long-1');
    assert.equal(reply.error.code, ErrorCode.ParseError);
  } finally {
    await transport.close();
  }
});

test('batches are answered for 2025-03-26 and refused for the versions that dropped them', async () => {
  const batch = JSON.stringify([
    { jsonrpc: '2.0', id: 2, method: 'ping' },
    { jsonrpc: '2.0', method: 'notifications/progress', params: { progressToken: 1, progress: 1 } },
    { jsonrpc: '2.0', id: 3, method: 'tools/list' },
  ]) + '\n';
  const onlyNotifications = JSON.stringify([{ jsonrpc: '2.0', method: 'notifications/initialized' }]) + '\n';
  const ping = JSON.stringify({ jsonrpc: '2.0', id: 4, method: 'ping' }) + '\n';
  for (const version of ['2025-03-26', '2025-06-18', '2025-11-25']) {
    const raw = startRaw(fixture.home);
    try {
      await raw.write(JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize',
        params: { protocolVersion: version, capabilities: {}, clientInfo: { name: 'batch', version: '1' } } }) + '\n');
      assert.equal((await raw.next()).result.protocolVersion, version);
      await raw.write(batch + onlyNotifications + ping);
      const reply = await raw.next();
      if (version === '2025-03-26') {
        assert.ok(Array.isArray(reply), JSON.stringify(reply));
        const [pong, list] = reply.map((item) => JSONRPCResultResponseSchema.parse(item));
        assert.deepEqual([reply.length, pong.id, list.id], [2, 2, 3]);
        assert.ok(list.result.tools.some((tool) => tool.name === 'discover'));
      } else {
        assert.equal(reply.error.code, ErrorCode.InvalidRequest, version);
        assert.equal((await raw.next()).error.code, ErrorCode.InvalidRequest, version);
      }
      // A batch of notifications alone gets no reply: the next line answers the ping.
      assert.equal((await raw.next()).id, 4, version);
    } finally {
      await raw.close();
    }
  }
});

test('a change of the usable tools is announced before the next call is answered', async () => {
  const made = await fixture.backend.api('POST', '/api/mcp/connections', { client_id: 'watcher', display_name: 'Watcher' });
  const transport = new StdioClientTransport({ command: MCP_SERVER, args: [], env: { ...fixture.home.env, ZORAL_MCP_CLIENT: 'watcher' } });
  let announced = 0;
  const client = new Client({ name: 'zoral-tests', version: '1.0.0' }, {
    listChanged: { tools: { autoRefresh: false, debounceMs: 0, onChanged: () => { announced += 1; } } },
  });
  const errors = [];
  client.onerror = (error) => errors.push(error);
  await client.connect(transport);
  try {
    assert.equal(client.getServerCapabilities().tools.listChanged, true);
    const names = async () => (await client.listTools()).tools.map((tool) => tool.name);
    assert.ok((await names()).includes('create_note'));
    await callText(client, 'discover');
    assert.equal(announced, 0, 'nothing changed yet');

    await fixture.backend.api('PUT', `/api/mcp/connections/${made.id}/permissions`, { can_create_note: false, can_read_people: true });
    await callText(client, 'discover');
    assert.equal(announced, 1, 'announced before the reply');
    const narrowed = await names();
    assert.ok(!narrowed.includes('create_note') && narrowed.includes('get_person_context'), narrowed.join(', '));
    await callText(client, 'discover');
    assert.equal(announced, 1, 'announced once per change');
    assert.deepEqual(errors, []);
  } finally {
    await client.close();
  }
});

test('a call cancelled while it waits for the one before it is never run', async () => {
  const connection = await connectClient(fixture.home, 'claude-desktop');
  const { client, errors, transport } = connection;
  const lock = await holdWriteLock(fixture.home);
  let released = false;
  try {
    // The first call waits for the write lock, so the second waits behind it.
    const first = callText(client, 'create_note', { text: 'Written while the lock was held', title: 'Waited' });
    const cancel = new AbortController();
    const second = client.callTool({ name: 'create_note', arguments: { text: 'Never wanted', title: 'Cancelled' } }, undefined,
      { signal: cancel.signal });
    cancel.abort('changed my mind');
    await assert.rejects(second);
    // A blank line after the cancellation: once it is written, so is everything before it.
    await new Promise((resolve) => transport._process.stdin.write('\n', resolve));
    await lock.release();
    released = true;
    assert.ok((await first).startsWith('**Note created successfully**'));
    await client.ping();
    assert.deepEqual(sql(fixture.home, "SELECT title FROM notes WHERE title IN ('Waited', 'Cancelled')"), [{ title: 'Waited' }]);
    assert.deepEqual(errors, []);
  } finally {
    if (!released) await lock.release();
    await client.close();
  }
});
