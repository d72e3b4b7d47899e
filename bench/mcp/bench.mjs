// The MCP program's bars through the official client: spawn-to-initialize against a minimal SDK
// server, discover against ping plus twice the in-process call, and resident size after 1,000
// and 10,000 calls. Run by bench/mcp_discover_bench.sh, which makes the database and passes the paths.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';

const sdk = process.env.MCP_SDK_ROOT;
const { Client } = await import(`${sdk}/dist/esm/client/index.js`);
const { StdioClientTransport } = await import(`${sdk}/dist/esm/client/stdio.js`);
const { MCP_SERVER, IN_PROCESS_BENCH, DB_PATH, MINIMAL_SERVER } = process.env;
const env = { HOME: process.env.HOME, XDG_DATA_HOME: process.env.XDG_DATA_HOME, ZORAL_MCP_CLIENT: 'claude-desktop', MCP_SDK_ROOT: sdk };

const p50 = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function connect(command, args) {
  const client = new Client({ name: 'bench', version: '1.0.0' });
  const transport = new StdioClientTransport({ command, args, env, stderr: 'ignore' });
  const started = process.hrtime.bigint();
  await client.connect(transport);  // spawn, initialize request and its reply
  return { client, transport, ms: Number(process.hrtime.bigint() - started) / 1e6 };
}

async function startupP50(command, args) {
  const times = [];
  for (let i = 0; i < 20; i++) {
    const { client, ms } = await connect(command, args);
    times.push(ms);
    await client.close();
  }
  return p50(times);
}

async function timedP50(run, count) {
  const times = [];
  for (let i = 0; i < count; i++) {
    const started = process.hrtime.bigint();
    await run();
    times.push(Number(process.hrtime.bigint() - started) / 1e3);
  }
  return p50(times);
}

const rssKb = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);

// Both kinds of server alternate, so that machine noise falls on both alike.
const ours = [];
const minimal = [];
for (let round = 0; round < 2; round++) {
  ours.push(await startupP50(MCP_SERVER, []));
  minimal.push(await startupP50(process.execPath, [MINIMAL_SERVER]));
}
const oursStart = Math.min(...ours);
const minimalStart = Math.min(...minimal);
console.log(`spawn to initialize p50: zoral-mcp-server ${oursStart.toFixed(1)} ms, minimal SDK server ${minimalStart.toFixed(1)} ms, ratio ${(oursStart / minimalStart).toFixed(2)} (bar: <= 0.50 and < 100 ms)`);

const { client, transport } = await connect(MCP_SERVER, []);
const discover = () => client.callTool({ name: 'discover', arguments: {} });
const ping = () => client.ping();
await timedP50(discover, 50);
const pingP50 = await timedP50(ping, 300);
const discoverP50 = await timedP50(discover, 300);
const inProcess = Number(execFileSync(IN_PROCESS_BENCH, ['--db', DB_PATH, '--calls', '300'], { encoding: 'utf8' }).trim());
const allowed = pingP50 + 2 * inProcess;
console.log(`discover p50 ${discoverP50.toFixed(0)} us; ping p50 ${pingP50.toFixed(0)} us, in-process call p50 ${inProcess.toFixed(0)} us, allowed ${allowed.toFixed(0)} us (${discoverP50 <= allowed ? 'met' : 'missed'})`);

let calls = 650;  // the timed ones above
const callUntil = async (count) => {
  while (calls < count) await (calls++ % 2 ? ping() : discover());
};
await callUntil(1000);
const after1k = rssKb(transport.pid);
await callUntil(10000);
const after10k = rssKb(transport.pid);
const growth = after10k - after1k;
console.log(`resident size after 1,000 calls ${after1k} kB, after 10,000 ${after10k} kB, growth ${growth} kB (${(100 * growth / after1k).toFixed(1)} %; bar: <= 5 % or 2048 kB)`);
await client.close();
