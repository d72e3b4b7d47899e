// The reference for the start-up bar: the smallest stdio MCP server the official SDK makes,
// with one tool, started the same way as zoral-mcp-server.
const sdk = process.env.MCP_SDK_ROOT;
const { McpServer } = await import(`${sdk}/dist/esm/server/mcp.js`);
const { StdioServerTransport } = await import(`${sdk}/dist/esm/server/stdio.js`);

const server = new McpServer({ name: 'minimal', version: '1.0.0' });
server.tool('hello', 'Says hello.', async () => ({ content: [{ type: 'text', text: 'hello' }] }));
await server.connect(new StdioServerTransport());
