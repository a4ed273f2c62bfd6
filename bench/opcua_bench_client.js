// One node-opcua client of the OPC UA benchmark: connects to argv[2] without security, prints
// {"step":"ready"}, waits for a line on standard input, then repeats one request back to back
// for argv[4] seconds and prints {"step":"result", count, bad}. argv[3] names the request:
// "read10" (ns=1;s=V0..V9), "read1000" (V0..V249 four times over) or "write200" (Int32 values
// to V0..V199).
"use strict";
const path = require("path");
const { OPCUAClient, AttributeIds, DataType, MessageSecurityMode, SecurityPolicy } = require("node-opcua");
const { out, nextLine, endWithParent } = require(path.join(__dirname, "../tests/interop/peer_common"));
endWithParent();

const url = process.argv[2];
const op = process.argv[3];
const seconds = parseFloat(process.argv[4] || "3");

const variables = 250;
const ids = (n) => Array.from({ length: n }, (_, i) => "ns=1;s=V" + (i % variables));

async function main() {
  const client = OPCUAClient.create({
    applicationName: "uabench", securityMode: MessageSecurityMode.None, securityPolicy: SecurityPolicy.None,
    endpointMustExist: false, keepSessionAlive: false, requestedSessionTimeout: 120000,
    connectionStrategy: { maxRetry: 100, initialDelay: 100, maxDelay: 300 },
  });
  await client.connect(url);
  const session = await client.createSession();
  let request;
  let good;
  if (op.startsWith("read")) {
    const nodes = ids(parseInt(op.slice(4), 10)).map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value }));
    request = () => session.read(nodes);
    good = (r) => r.length === nodes.length && r.every((dv) => dv.statusCode.name === "Good");
  } else {
    let v = 0;
    const n = parseInt(op.slice(5), 10);
    request = () => {
      v = (v + 1) & 0x7fffffff;
      return session.write(ids(n).map((nodeId) => ({
        nodeId, attributeId: AttributeIds.Value, value: { value: { dataType: DataType.Int32, value: v } } })));
    };
    good = (r) => r.length === n && r.every((sc) => sc.name === "Good");
  }
  // One request before the clock starts: every side has its first answer behind it.
  if (!good(await request())) throw new Error(op + " is not answered with Good");
  out({ step: "ready" });
  await nextLine();
  let count = 0, bad = 0;
  const end = Date.now() + seconds * 1000;
  while (Date.now() < end) {
    if (good(await request())) ++count; else ++bad;
  }
  out({ step: "result", count, bad });
  await session.close();
  await client.disconnect();
  process.exit(0);
}

main().catch((e) => { out({ step: "fatal", error: String(e && e.message) }); process.exit(2); });
