// The lookup tools' bar through the official client: over fresh processes, the activity, task,
// calendar, entity and related-content calls, each p50 against ping p50 plus 1.5x the same call
// served in process (measured between the rounds; the handler alone is shown beside it). Then the in-process figures of the activity tool
// against its raw queries. Run by bench/mcp_lookup_bench.sh, which builds the store and passes
// the paths.
import { execFileSync } from 'node:child_process';

const sdk = process.env.MCP_SDK_ROOT;
const { Client } = await import(`${sdk}/dist/esm/client/index.js`);
const { StdioClientTransport } = await import(`${sdk}/dist/esm/client/stdio.js`);
const { MCP_SERVER, IN_PROCESS_BENCH, DB_PATH } = process.env;
const env = { HOME: process.env.HOME, XDG_DATA_HOME: process.env.XDG_DATA_HOME, ZORAL_MCP_CLIENT: 'claude-desktop' };
const PROCESSES = 4;

const p50 = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const inProcessRound = () => JSON.parse(execFileSync(IN_PROCESS_BENCH, ['--db', DB_PATH, '--calls', '10'], { encoding: 'utf8' }).trim());

async function timed(run) {
  const started = process.hrtime.bigint();
  await run();
  return Number(process.hrtime.bigint() - started) / 1e3;
}

const { cases } = inProcessRound();
const keys = Object.keys(cases);
const times = Object.fromEntries([...keys, 'ping'].map((key) => [key, []]));
const inProcessRounds = Object.fromEntries(keys.map((key) => [key, []]));
const handlerRounds = Object.fromEntries([...keys, 'raw_activity_sql'].map((key) => [key, []]));

for (let round = 0; round < PROCESSES; round++) {
  const client = new Client({ name: 'bench', version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command: MCP_SERVER, args: [], env, stderr: 'ignore' }));
  for (const key of keys) await client.callTool(cases[key]);  // warms the page cache
  for (let i = 0; i < 10; i++) {
    for (const key of keys) times[key].push(await timed(() => client.callTool(cases[key])));
    for (let j = 0; j < 3; j++) times.ping.push(await timed(() => client.ping()));
  }
  await client.close();
  const measured = inProcessRound();
  for (const key of keys) inProcessRounds[key].push(measured.p50[key]);
  for (const key of Object.keys(handlerRounds)) handlerRounds[key].push(measured.handler_p50[key]);
}

const inProcess = Object.fromEntries(keys.map((key) => [key, p50(inProcessRounds[key])]));
const handler = Object.fromEntries(Object.keys(handlerRounds).map((key) => [key, p50(handlerRounds[key])]));
const ping = p50(times.ping);
console.log(`ping p50 ${ping.toFixed(0)} us over ${PROCESSES} processes`);
for (const key of keys) {
  const sdkP50 = p50(times[key]);
  const allowed = ping + 1.5 * inProcess[key];
  console.log(`${key}: p50 ${sdkP50.toFixed(0)} us; in-process p50 ${inProcess[key].toFixed(0)} us (handler alone ${handler[key].toFixed(0)} us), allowed ${allowed.toFixed(0)} us (${sdkP50 <= allowed ? 'met' : 'missed'})`);
}
const ratio = handler.get_recent_activity / handler.raw_activity_sql;
console.log(`get_recent_activity's handler ${handler.get_recent_activity.toFixed(0)} us vs its six raw queries ${handler.raw_activity_sql.toFixed(0)} us: ${ratio.toFixed(2)}x (${ratio <= 2 ? 'met' : 'missed'}, bar 2x)`);
