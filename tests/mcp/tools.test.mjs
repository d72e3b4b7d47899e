// The writing and reading tools through the official MCP client: a page saved end to end by the
// real back end (reached through ZORAL_API_PORT), labelled and tagged, and a task created and
// listed back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { makeHome, startBackend, connectClient, callText, sql, freePort } from './support.mjs';

let home;
let backend;
let pages;
let pagesPort;

const ARTICLE = `<!doctype html><html><head><title>Growing tomatoes</title></head><body><article>
<h1>Growing tomatoes</h1>${'<p>Tomatoes like sun, water at the roots and a stake to climb as they grow tall.</p>'.repeat(20)}
</article></body></html>`;

before(async () => {
  home = makeHome();
  backend = await startBackend(home);
  await backend.api('POST', '/api/mcp/enable', { enabled: true });
  pages = createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end(ARTICLE);
  });
  await new Promise((resolve) => pages.listen(0, '127.0.0.1', resolve));
  pagesPort = pages.address().port;
});

after(async () => {
  await backend?.stop();
  await new Promise((resolve) => (pages ? pages.close(resolve) : resolve()));
  home?.remove();
});

test('save_url stores the page through the back end, then labels and tags it', async () => {
  const { client, errors } = await connectClient(home, 'claude-desktop', { ZORAL_API_PORT: String(backend.port) });
  try {
    const url = `http://127.0.0.1:${pagesPort}/tomatoes`;
    const reply = await callText(client, 'save_url', { url, tags: ['garden'] });
    assert.ok(reply.startsWith('**URL saved successfully**\n\n- **Title**: Growing tomatoes\n'), reply);
    assert.ok(reply.includes('- **Tags**: garden\n'), reply);
    const id = reply.match(/- \*\*ID\*\*: `([^`]+)`/)[1];
    assert.deepEqual(sql(home, `SELECT url, source FROM reads WHERE id = '${id}'`), [{ url, source: 'mcp:claude-desktop' }]);
    const tagged = sql(home, `SELECT t.name FROM entity_tags AS et JOIN tags AS t ON t.id = et.tag_id WHERE et.entity_id = '${id}'`);
    assert.deepEqual(tagged, [{ name: 'garden' }]);
    assert.deepEqual(errors, []);
  } finally {
    await client.close();
  }
});

test('save_url without a back end on the port says so and stores nothing', async () => {
  const { client } = await connectClient(home, 'claude-desktop', { ZORAL_API_PORT: String(await freePort()) });
  try {
    const before = sql(home, 'SELECT COUNT(*) AS n FROM reads')[0].n;
    const reply = await callText(client, 'save_url', { url: `http://127.0.0.1:${pagesPort}/other` });
    assert.ok(reply.startsWith('Failed to save URL — is Zoral backend running? Error: '), reply);
    assert.equal(sql(home, 'SELECT COUNT(*) AS n FROM reads')[0].n, before);
  } finally {
    await client.close();
  }
});

test('a task created through the client is listed back', async () => {
  const { client } = await connectClient(home, 'claude-desktop');
  try {
    const created = await callText(client, 'create_task', { text: 'Water the tomatoes', due_date: '2026-03-24', due_time: '08:15' });
    assert.ok(created.includes('- **Time**: 08:15\n'), created);
    const listed = await callText(client, 'get_tasks', { topic: 'tomatoes', status: 'all' });
    assert.ok(listed.startsWith('## All Tasks\n\n**1 task**\n matching \'tomatoes\'\n\n\n### [ ] Water the tomatoes\n'), listed);
  } finally {
    await client.close();
  }
});
