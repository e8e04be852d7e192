// Times one tool, called again and again over one kept session of the official MCP SDK client,
// and prints {"latencies_ms": [...]} (the warm-up calls left out) on standard output.
//   node bench.mjs <calls> <warm-up calls> <tool> <arguments as JSON> <command> [args...]
// The server gets this process's whole environment.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [calls, warmup, tool, args, command, ...commandArgs] = process.argv.slice(2);
const transport = new StdioClientTransport({ command, args: commandArgs, env: { ...process.env } });
const client = new Client({ name: "sorvanta-bench", version: "1.0.0" });
await client.connect(transport);
const request = { name: tool, arguments: JSON.parse(args) };
const latencies = [];
let errors = 0;
for (let i = 0; i < Number(warmup) + Number(calls); i++) {
  const start = performance.now();
  const result = await client.callTool(request);
  const took = performance.now() - start;
  if (result.isError) errors++;
  if (i >= Number(warmup)) latencies.push(took);
}
await client.close();
process.stdout.write(JSON.stringify({ latencies_ms: latencies, errors }) + "\n");
