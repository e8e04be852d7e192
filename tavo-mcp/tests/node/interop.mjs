// Drives `sorvanta --mcp` with the official MCP SDK client over stdio and prints what it saw as
// one JSON object on standard output; the C++ test decides what is right.
//   node interop.mjs <sorvanta> <calls.json>
// calls.json: [{"name": tool, "arguments": {...}}, ...]; an argument given as the text "$hit"
// becomes the item_id of the first hit of the latest search that found one. The server gets
// this process's whole environment (the SDK's transport would otherwise pass only a few
// variables).
import { readFileSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [exe, callsFile] = process.argv.slice(2);
const calls = JSON.parse(readFileSync(callsFile, "utf8"));

const transport = new StdioClientTransport({ command: exe, args: ["--mcp"], env: { ...process.env } });
let negotiated = null;
transport.setProtocolVersion = (v) => {
  negotiated = v;
};
const client = new Client({ name: "sorvanta-interop-test", version: "1.0.0" });
const report = { calls: [] };
try {
  await client.connect(transport);
  report.protocolVersion = negotiated;
  report.serverVersion = client.getServerVersion();
  report.capabilities = client.getServerCapabilities();
  report.instructions = client.getInstructions();
  report.tools = (await client.listTools()).tools;
  await client.ping();
  let hit = null;
  for (const call of calls) {
    const args = Object.fromEntries(
      Object.entries(call.arguments ?? {}).map(([k, v]) => [k, v === "$hit" ? hit : v]),
    );
    try {
      const result = await client.callTool({ name: call.name, arguments: args });
      if (call.name === "search") hit = result.structuredContent?.hits?.[0]?.item_id ?? hit;
      report.calls.push({ ok: true, result });
    } catch (e) {
      // A JSON-RPC error or a result the SDK refuses.
      report.calls.push({ ok: false, error: String(e && e.message ? e.message : e) });
    }
  }
} catch (e) {
  report.failure = String(e && e.stack ? e.stack : e);
} finally {
  await client.close();
}
process.stdout.write(JSON.stringify(report) + "\n");
