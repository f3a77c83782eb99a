// The tools server checked by an independent MCP client: the client of the official
// TypeScript SDK talks to the probe program (tools_probe.cpp), which hands every message to
// the Claude driver exactly as the agent does and passes the driver's replies back.
//
//   node check.mjs <probe program>
//
// Exits 0 when every check passed, 1 on a failure, 77 (skipped) when the SDK is not
// installed (scripts/setup runs `npm ci` in this folder).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";

let sdk;
try {
  sdk = {
    ...(await import("@modelcontextprotocol/sdk/client/index.js")),
    ...(await import("@modelcontextprotocol/sdk/shared/stdio.js")),
    ...(await import("@modelcontextprotocol/sdk/types.js")),
  };
} catch (e) {
  console.log(`skipped: @modelcontextprotocol/sdk is not installed here (${e.message})`);
  process.exit(77);
}
const { Client, ReadBuffer, serializeMessage, McpError, ErrorCode, ListResourcesResultSchema } = sdk;

const probePath = process.argv[2];
if (!probePath) {
  console.error("usage: node check.mjs <probe program>");
  process.exit(2);
}

// A stdio transport over the probe that also reports how the probe ended, with the SDK's
// own line framing and message validation.
class ProbeTransport {
  constructor(path) {
    this.path = path;
    this.buffer = new ReadBuffer();
    this.exited = new Promise((resolve) => (this.resolveExit = resolve));
  }
  async start() {
    this.child = spawn(this.path, [], { stdio: ["pipe", "pipe", "inherit"] });
    this.child.on("exit", (code, signal) => this.resolveExit({ code, signal }));
    this.child.on("error", (e) => this.onerror?.(e));
    this.child.stdout.on("data", (chunk) => {
      this.buffer.append(chunk);
      for (;;) {
        let message;
        try {
          message = this.buffer.readMessage();
        } catch (e) {
          this.onerror?.(e);
          continue;
        }
        if (message === null) break;
        this.onmessage?.(message);
      }
    });
  }
  async send(message) {
    this.child.stdin.write(serializeMessage(message));
  }
  async close() {
    this.child.stdin.end();
    this.onclose?.();
  }
}

const transport = new ProbeTransport(probePath);
const client = new Client(
  { name: "brevant-mcp-check", version: "1.0.0" },
  { capabilities: { roots: { listChanged: true } } },
);
const clientErrors = [];
client.onerror = (e) => clientErrors.push(e);

const timer = setTimeout(() => {
  console.error("the checks did not finish within 60 s");
  process.exit(1);
}, 60_000);

try {
  // initialize, then the initialized notification (answered by the server, not passed on).
  await client.connect(transport);
  assert.deepEqual(client.getServerVersion(), { name: "brevant", version: "1" });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), ["echo", "broken"]);
  assert.equal(tools[0].inputSchema.type, "object");

  const echoed = await client.callTool({ name: "echo", arguments: { text: "héllo, 세계" } });
  assert.deepEqual(echoed.content, [{ type: "text", text: "héllo, 세계" }]);
  assert.ok(!echoed.isError);

  const broken = await client.callTool({ name: "broken", arguments: {} });
  assert.equal(broken.isError, true);
  assert.deepEqual(broken.content, [{ type: "text", text: "Broken on purpose." }]);

  const unknown = await client.callTool({ name: "missing" });
  assert.equal(unknown.isError, true);
  assert.equal(unknown.content[0].text, "Unknown tool: missing");

  // Several calls in flight at once each get their own answer.
  const many = await Promise.all(
    ["a", "b", "c", "d"].map((text) => client.callTool({ name: "echo", arguments: { text } })),
  );
  assert.deepEqual(many.map((r) => r.content[0].text), ["a", "b", "c", "d"]);

  // A method the server does not offer is a JSON-RPC error, not a broken connection.
  await assert.rejects(
    client.request({ method: "resources/list", params: {} }, ListResourcesResultSchema),
    (e) => e instanceof McpError && e.code === ErrorCode.MethodNotFound && /Method not found/.test(e.message),
  );
  await client.sendRootsListChanged();
  // The connection still works after the error and the notification.
  const after = await client.callTool({ name: "echo", arguments: { text: "still here" } });
  assert.equal(after.content[0].text, "still here");

  assert.deepEqual(clientErrors, []);
  await client.close();
  const { code, signal } = await transport.exited;
  assert.equal(signal, null, `the probe was ended by ${signal}`);
  assert.equal(code, 0, "the probe found faults (see its messages above)");
  clearTimeout(timer);
  console.log("tools server: all checks passed");
} catch (e) {
  console.error(e);
  transport.child?.kill();
  process.exit(1);
}
