// The content tools through the official MCP client: a note written in non-ASCII Markdown comes
// back as the same Markdown, and a reply longer than 50,000 characters arrives as one line.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { MCP_SERVER, makeHome, startBackend, connectClient, callText } from './support.mjs';

let home;
let backend;

before(async () => {
  home = makeHome();
  backend = await startBackend(home);
  await backend.api('POST', '/api/mcp/enable', { enabled: true });
});

after(async () => {
  await backend?.stop();
  home?.remove();
});

test('a note created in non-ASCII Markdown reads back the same', async () => {
  const { client, errors } = await connectClient(home, 'claude-desktop');
  try {
    const text = '# Café déjà vu\n\nÜber **schön** — 日本語 😀\n\n- ein *Punkt*';
    const created = await callText(client, 'create_note', { text, date: '2026-03-04' });
    assert.ok(created.startsWith('**Note created successfully**'), created);
    assert.ok(created.includes('- **Title**: Café déjà vu\n'), created);
    const id = created.match(/- \*\*ID\*\*: `([^`]+)`/)[1];
    const note = await callText(client, 'get_note', { note_id: id });
    assert.equal(note, '# Café déjà vu\n\n**Date**: 2026-03-04\n\n## Content\n# Café déjà vu\n\nÜber **schön** — 日本語 😀\n\n- ein *Punkt*');
    const found = await callText(client, 'search', { query: 'schön' });
    assert.ok(found.includes(`- **ID**: \`${id}\``), found);
    assert.deepEqual(errors, []);
  } finally {
    await client.close();
  }
});

// One request written to the raw program; answers its output lines.
function rawCall(request) {
  return new Promise((resolve) => {
    const child = spawn(MCP_SERVER, [], { env: { ...home.env, ZORAL_MCP_CLIENT: 'claude-desktop' }, stdio: ['pipe', 'pipe', 'ignore'] });
    let out = '';
    child.stdout.on('data', (chunk) => { out += chunk; });
    child.on('exit', () => resolve(out.split('\n').filter(Boolean)));
    child.stdin.end(JSON.stringify(request) + '\n');
  });
}

test('a reply over 50,000 characters arrives as one line', async () => {
  const paragraph = 'ü'.repeat(99);
  const note = await backend.api('POST', '/api/notes', { title: 'Long', text: Array(600).fill(`<p>${paragraph}</p>`).join('') });
  const lines = await rawCall({ jsonrpc: '2.0', id: 7, method: 'tools/call', params: { name: 'get_note', arguments: { note_id: note.id } } });
  assert.equal(lines.length, 1);
  const reply = JSON.parse(lines[0]);
  assert.equal(reply.id, 7);
  const text = reply.result.content[0].text;
  assert.ok(text.length > 50000, `${text.length} characters`);
  assert.ok(text.endsWith('*[Content truncated due to size]*'), text.slice(-100));
});
