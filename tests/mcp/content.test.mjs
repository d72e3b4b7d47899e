// The content tools through the official MCP client: a note written in non-ASCII Markdown comes
// back as the same Markdown, a reply longer than 50,000 characters arrives as one line, and the
// file tool's description states the size limit that the tool holds.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { closeSync, openSync, ftruncateSync } from 'node:fs';
import { join } from 'node:path';
import { MCP_SERVER, backendForFile, connectClient, callText } from './support.mjs';

const fixture = backendForFile();

test('a note created in non-ASCII Markdown reads back the same', async () => {
  const { client, errors } = await connectClient(fixture.home, 'claude-desktop');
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
    const child = spawn(MCP_SERVER, [], { env: { ...fixture.home.env, ZORAL_MCP_CLIENT: 'claude-desktop' }, stdio: ['pipe', 'pipe', 'ignore'] });
    let out = '';
    child.stdout.on('data', (chunk) => { out += chunk; });
    child.on('exit', () => resolve(out.split('\n').filter(Boolean)));
    child.stdin.end(JSON.stringify(request) + '\n');
  });
}

test('a reply over 50,000 characters arrives as one line', async () => {
  const paragraph = 'ü'.repeat(99);
  const note = await fixture.backend.api('POST', '/api/notes', { title: 'Long', text: Array(600).fill(`<p>${paragraph}</p>`).join('') });
  const lines = await rawCall({ jsonrpc: '2.0', id: 7, method: 'tools/call', params: { name: 'get_note', arguments: { note_id: note.id } } });
  assert.equal(lines.length, 1);
  const reply = JSON.parse(lines[0]);
  assert.equal(reply.id, 7);
  const text = reply.result.content[0].text;
  assert.ok(text.length > 50000, `${text.length} characters`);
  assert.ok(text.endsWith('*[Content truncated due to size]*'), text.slice(-100));
});

test('the file tool says what it does with large files, and does it', async () => {
  const { client, errors } = await connectClient(fixture.home, 'claude-desktop');
  try {
    const { tools } = await client.listTools();
    const { description } = tools.find((tool) => tool.name === 'create_note_from_file');
    assert.ok(description.split('\n')[0].includes('up to 32 MiB'), description);
    assert.ok(!/no size limit|any (file )?size/i.test(description), description);
    // One byte past the limit, as a sparse file: refused before anything is read.
    const path = join(fixture.home.root, 'too-large.md');
    const fd = openSync(path, 'w');
    ftruncateSync(fd, 32 * 1024 * 1024 + 1);
    closeSync(fd);
    const reply = await callText(client, 'create_note_from_file', { file_path: path });
    assert.equal(reply, 'File is too large: 33,554,433 bytes (the limit is 32 MiB).');
    assert.deepEqual(errors, []);
  } finally {
    await client.close();
  }
});
