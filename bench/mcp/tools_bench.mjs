// The content and search tools' bar through the official client: over fresh processes, 30
// searches each (within the rate limit) of a rare word, a common word and two words, get_note of
// 1 MB of HTML and create_note of 20 KB of Markdown, each p50 against ping p50 plus 1.5x the same
// call in process; each search's p50 against twice the back end's search route's p50, timed in the
// same rounds when BACKEND_URL names a running back end, else taken from HTTP_P50 (an earlier run's
// figures). Run by bench/mcp_tools_bench.sh, which prepares the store and passes the paths.
import { execFileSync } from 'node:child_process';

const sdk = process.env.MCP_SDK_ROOT;
const { Client } = await import(`${sdk}/dist/esm/client/index.js`);
const { StdioClientTransport } = await import(`${sdk}/dist/esm/client/stdio.js`);
const { MCP_SERVER, IN_PROCESS_BENCH, DB_PATH, WORDS, BACKEND_URL, HTTP_P50, BACKEND_STATE } = process.env;
const env = { HOME: process.env.HOME, XDG_DATA_HOME: process.env.XDG_DATA_HOME, ZORAL_MCP_CLIENT: 'claude-desktop' };
const words = JSON.parse(WORDS);
const PROCESSES = 6;

const p50 = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function timed(run) {
  const started = process.hrtime.bigint();
  await run();
  return Number(process.hrtime.bigint() - started) / 1e3;
}

let markdown = '';
while (markdown.length < 20 * 1024) markdown += '## Section\n\nSome **bold** words and a [link](https://example.com).\n- item\n';
const cases = {
  search_rare: { name: 'search', arguments: { query: words.rare } },
  search_common: { name: 'search', arguments: { query: words.common } },
  search_two: { name: 'search', arguments: { query: words.two } },
  get_note: { name: 'get_note', arguments: { note_id: 'bench-1mb-html' } },
  create_note: { name: 'create_note', arguments: { text: markdown } },
};
const times = Object.fromEntries([...Object.keys(cases), 'ping'].map((key) => [key, []]));
// The in-process p50s of each round: measured between the rounds, so that both sides see the
// same load on a shared machine.
const inProcessRounds = Object.fromEntries(Object.keys(cases).map((key) => [key, []]));
const searches = ['search_rare', 'search_common', 'search_two'];
const httpTimes = Object.fromEntries(searches.map((key) => [key, []]));
const searchUrl = (key) => `${BACKEND_URL}/api/search?smart=false&q=${encodeURIComponent(cases[key].arguments.query)}`;

for (let round = 0; round < PROCESSES; round++) {
  const client = new Client({ name: 'bench', version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command: MCP_SERVER, args: [], env, stderr: 'ignore' }));
  await client.callTool(cases.get_note);  // warms the page cache; not a search, so no slot is used
  for (let i = 0; i < 10; i++) {
    for (const key of ['search_rare', 'search_common', 'search_two', 'get_note', 'create_note']) {
      times[key].push(await timed(() => client.callTool(cases[key])));
    }
    for (let j = 0; j < 3; j++) times.ping.push(await timed(() => client.ping()));
  }
  await client.close();
  if (BACKEND_URL) {
    for (let i = 0; i < 10; i++)
      for (const key of searches) httpTimes[key].push(await timed(() => fetch(searchUrl(key)).then((reply) => reply.text())));
  }
  const round = JSON.parse(execFileSync(IN_PROCESS_BENCH, ['--db', DB_PATH, '--words', WORDS, '--calls', '10'], { encoding: 'utf8' }).trim());
  for (const key of Object.keys(cases)) inProcessRounds[key].push(round[key]);
}

const inProcess = Object.fromEntries(Object.keys(cases).map((key) => [key, p50(inProcessRounds[key])]));
const ping = p50(times.ping);
console.log(`ping p50 ${ping.toFixed(0)} us over ${PROCESSES} processes; query words ${JSON.stringify(words)}`);
for (const key of Object.keys(cases)) {
  const sdkP50 = p50(times[key]);
  const allowed = ping + 1.5 * inProcess[key];
  console.log(`${key}: p50 ${sdkP50.toFixed(0)} us; in-process p50 ${inProcess[key].toFixed(0)} us, allowed ${allowed.toFixed(0)} us (${sdkP50 <= allowed ? 'met' : 'missed'})`);
}

const bar = (name, figure, limit, held) => console.log(`BAR | mcp_tools | ${name} | ${figure} | ${limit} | ${held ? 'held' : 'missed'}`);
const httpP50 = BACKEND_URL ? Object.fromEntries(searches.map((key) => [key, p50(httpTimes[key])])) : JSON.parse(HTTP_P50 || '{}');
if (BACKEND_URL) console.log(`HTTP_P50 ${JSON.stringify(httpP50)}`);
for (const key of searches) {
  if (!httpP50[key]) continue;
  const ratio = p50(times[key]) / httpP50[key];
  bar(`${key} tool p50 vs HTTP route p50 (back end ${BACKEND_STATE || 'running'})`, `${ratio.toFixed(2)}x (${p50(times[key]).toFixed(0)}/${httpP50[key].toFixed(0)} us)`, '<= 2.00x', ratio <= 2);
}
