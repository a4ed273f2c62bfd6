// node-opcua peers driven by the OPC UA server glue tests against the server at argv[2], by the
// scenario in argv[3]:
//   "idle N"  N clients open a secure channel each and sit idle without a session, then one more
//             client connects, makes a session and reads ({"step":"worker"});
//   "hello N" N raw sockets that never complete a Hello (the first says nothing, the others send
//             the bytes of a Hello one every 500 ms); each one's close by the server is reported
//             ({"step":"closed"} with the ms since its connect), and a client that retries its
//             connection makes a session and reads ({"step":"worker"});
//   "bigread" reads 1000 values (ns=1;s=V0 ... V249, four times over) twelve times and prints the
//             times ({"step":"bigread"}), then writes a text of 1 MiB to ns=1;s=S and prints the
//             time ({"step":"bigwrite"}).
// One JSON per line.
"use strict";
const net = require("net");
const { OPCUAClient, AttributeIds, DataType, MessageSecurityMode, SecurityPolicy } = require("node-opcua");
const { out, step, endWithParent } = require("./peer_common");
endWithParent();

const url = process.argv[2];
const mode = process.argv[3];
const count = parseInt(process.argv[4] || "0", 10);

function client(retries) {
  return OPCUAClient.create({
    applicationName: "uaglue-crowd", securityMode: MessageSecurityMode.None, securityPolicy: SecurityPolicy.None,
    endpointMustExist: false, keepSessionAlive: false,
    connectionStrategy: { maxRetry: retries, initialDelay: 200, maxDelay: 500 },
  });
}

// Connects, makes a session, reads the namespace array and closes.
async function work(retries) {
  const c = client(retries);
  await c.connect(url);
  const session = await c.createSession();
  const dv = await session.read({ nodeId: "i=2255", attributeId: AttributeIds.Value });
  await session.close();
  await c.disconnect();
  return { status: dv.statusCode.name };
}

async function idle() {
  const idlers = [];
  await step("idle", async () => {
    for (let i = 0; i < count; i++) {
      const c = client(0);
      await c.connect(url);
      idlers.push(c);
    }
    return { count: idlers.length };
  });
  await step("worker", () => work(0));
  for (const c of idlers) await c.disconnect().catch(() => {});
}

function hello() {
  const u = new URL(url.replace("opc.tcp:", "http:"));
  const endpoint = Buffer.from(url + "/" + "x".repeat(40));
  const hel = Buffer.alloc(32 + endpoint.length);
  hel.write("HELF", 0);
  hel.writeUInt32LE(hel.length, 4);
  hel.writeUInt32LE(0, 8);
  hel.writeUInt32LE(65535, 12);
  hel.writeUInt32LE(65535, 16);
  hel.writeUInt32LE(0, 20);
  hel.writeUInt32LE(0, 24);
  hel.writeUInt32LE(endpoint.length, 28);
  endpoint.copy(hel, 32);
  let open = count;
  const done = [];
  for (let i = 0; i < count; i++) {
    const start = Date.now();
    const s = net.connect(parseInt(u.port, 10), u.hostname);
    let sent = 0;
    let timer = null;
    s.on("connect", () => {
      if (i > 0) timer = setInterval(() => { if (sent < hel.length) s.write(hel.subarray(sent, ++sent)); }, 500);
    });
    s.on("data", () => {});
    s.on("error", () => {});
    s.on("close", () => {
      if (timer) clearInterval(timer);
      out({ step: "closed", index: i, ms: Date.now() - start, sent });
      if (--open === 0) done.forEach((f) => f());
    });
  }
  // The raw sockets hold every slot: the worker gets in once the server has let them go.
  const start = Date.now();
  return step("worker", async () => Object.assign(await work(200), { ms: Date.now() - start }))
    .then(() => new Promise((resolve) => (open === 0 ? resolve() : done.push(resolve))));
}

async function bigread() {
  const c = client(20);
  await c.connect(url);
  const session = await c.createSession();
  const nodes = Array.from({ length: 1000 }, (_, i) => ({ nodeId: "ns=1;s=V" + (i % 250), attributeId: AttributeIds.Value }));
  await step("bigread", async () => {
    const times = [];
    let good = 0;
    for (let k = 0; k < 12; k++) {
      const t = process.hrtime.bigint();
      const r = await session.read(nodes);
      times.push(Number(process.hrtime.bigint() - t) / 1e6);
      good += r.filter((dv) => dv.statusCode.name === "Good").length;
    }
    const sorted = times.slice().sort((a, b) => a - b);
    return { median: sorted[6], times: times.map((x) => Math.round(x)), good };
  });
  await step("bigwrite", async () => {
    const t = process.hrtime.bigint();
    const sc = await session.write({ nodeId: "ns=1;s=S", attributeId: AttributeIds.Value,
                                     value: { value: { dataType: DataType.String, value: "z".repeat(1 << 20) } } });
    return { ms: Number(process.hrtime.bigint() - t) / 1e6, status: sc.name };
  });
  await session.close();
  await c.disconnect();
}

const scenarios = { idle, hello, bigread };
scenarios[mode]().then(
  () => { out({ step: "end" }); process.exit(0); },
  (e) => { out({ step: "fatal", error: String(e && e.message) }); process.exit(2); });
