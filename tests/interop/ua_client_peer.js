// node-opcua client driven by the OPC UA server tests: connects without security to the URL in
// argv[2] and runs the scenario named in argv[3], printing one JSON object per line.
"use strict";
const {
  OPCUAClient, AttributeIds, DataType, MessageSecurityMode, SecurityPolicy, makeBrowsePath,
  TimestampsToReturn, ClientSubscription, ClientMonitoredItem, UserTokenType,
} = require("node-opcua");

const url = process.argv[2];
const mode = process.argv[3] || "main";
const { out, step, nextLine, endWithParent } = require("./peer_common");
endWithParent();

function makeClient(retry) {
  return OPCUAClient.create({
    applicationName: "interop-peer",
    securityMode: MessageSecurityMode.None,
    securityPolicy: SecurityPolicy.None,
    endpointMustExist: true,
    keepSessionAlive: false,
    requestedSessionTimeout: 60000,
    connectionStrategy: retry ? { maxRetry: 50, initialDelay: 100, maxDelay: 300 }
                              : { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
  });
}



async function login() {
  const client = makeClient();
  await client.connect(url);
  const cases = [
    ["anonymous", { type: UserTokenType.Anonymous }],
    ["wrong", { type: UserTokenType.UserName, userName: "op", password: "bad" }],
    ["right", { type: UserTokenType.UserName, userName: "op", password: "secret" }],
  ];
  for (const [name, identity] of cases) {
    await step(name, async () => {
      const s = await client.createSession(identity);
      const dv = await s.read({ nodeId: "ns=1;s=T1", attributeId: AttributeIds.Value });
      await s.close();
      return { status: dv.statusCode.name };
    });
  }
  await client.disconnect();
}

async function main() {
  const client = makeClient();
  await client.connect(url);
  const session = await client.createSession();

  await step("browse", async () => {
    let nodeId = "i=84";
    const types = [];
    for (const name of ["Objects", "Plant", "Line1", "Cell", "T1"]) {
      const br = await session.browse(nodeId);
      const ref = br.references.find((r) => r.browseName.name === name);
      if (!ref) throw new Error("no " + name + " under " + nodeId);
      nodeId = ref.nodeId.toString();
      types.push(ref.typeDefinition.toString());
    }
    return { nodeId, types };
  });
  await step("namespaces", async () => {
    const dv = await session.read({ nodeId: "i=2255", attributeId: AttributeIds.Value });
    return { value: dv.value.value };
  });
  await step("status", async () => {
    const dv = await session.read({ nodeId: "i=2256", attributeId: AttributeIds.Value });
    const st = dv.value.value;
    const age = Date.now() - st.currentTime.getTime();
    return { state: st.state, manufacturer: st.buildInfo.manufacturerName, fresh: Math.abs(age) < 60000 };
  });
  await step("server_children", async () => {
    const br = await session.browse("i=2253");
    return { names: br.references.map((r) => r.browseName.name).sort() };
  });
  await step("translate", async () => {
    const r = await session.translateBrowsePath(makeBrowsePath("RootFolder", "/Objects/1:Plant/1:Line1/1:Cell/1:T1"));
    return { status: r.statusCode.name, target: r.targets && r.targets.length ? r.targets[0].targetId.toString() : "" };
  });
  await step("limits", async () => {
    const dv = await session.read({ nodeId: "i=11705", attributeId: AttributeIds.Value });
    return { value: dv.value.value };
  });
  await step("read", async () => {
    const dv = await session.read({ nodeId: "ns=1;s=T1", attributeId: AttributeIds.Value });
    return { value: dv.value.value, status: dv.statusCode.name };
  });
  const write = async (nodeId, dataType, value) => {
    const sc = await session.write({ nodeId, attributeId: AttributeIds.Value, value: { value: { dataType, value } } });
    return { status: sc.name };
  };
  await step("write", () => write("ns=1;s=T1", DataType.Int32, 7));
  await step("readback", async () => {
    const dv = await session.read({ nodeId: "ns=1;s=T1", attributeId: AttributeIds.Value });
    return { value: dv.value.value };
  });
  await step("write_double", () => write("ns=1;s=T1", DataType.Double, 1.5));
  await step("write_readonly", () => write("ns=1;s=RO", DataType.Int32, 1));
  await step("big_browse", async () => {
    const br = await session.browse({ nodeId: "ns=1;s=Big", referenceTypeId: "HierarchicalReferences",
                                      includeSubtypes: true, browseDirection: 0, resultMask: 63 });
    return { count: br.references.length, status: br.statusCode.name };
  });
  await step("big_write", async () => {
    const text = "z".repeat(150000);
    const r = await write("ns=1;s=Text", DataType.String, text);
    const dv = await session.read({ nodeId: "ns=1;s=Text", attributeId: AttributeIds.Value });
    return { status: r.status, length: dv.value.value.length };
  });

  // Keep-alives only every 10 s: a change that arrives soon was published for its own sake.
  const sub = ClientSubscription.create(session, {
    requestedPublishingInterval: 100, requestedLifetimeCount: 1000, requestedMaxKeepAliveCount: 100,
    maxNotificationsPerPublish: 100, publishingEnabled: true, priority: 1,
  });
  const values = [];
  let waiting = null;
  const item = ClientMonitoredItem.create(sub, { nodeId: "ns=1;s=T1", attributeId: AttributeIds.Value },
    { samplingInterval: 50, discardOldest: true, queueSize: 10 }, TimestampsToReturn.Both);
  item.on("changed", (dv) => {
    values.push(dv.value.value);
    if (waiting) { const w = waiting; waiting = null; w(dv); }
  });
  const change = () => new Promise((resolve) => { waiting = resolve; });
  const first = await change();
  out({ step: "subscribed", value: first.value.value });
  await nextLine();  // the test has written a new value
  const dv = await change();
  out({ step: "change", value: dv.value.value, status: dv.statusCode.name });
  await sub.terminate();
  await session.close();
  await client.disconnect();
  out({ step: "done" });
}

// The connection is cut under the client: it must come back with a new session and its
// subscription must deliver again.
async function reconnect() {
  const client = makeClient(true);
  client.on("connection_lost", () => out({ step: "lost" }));
  client.on("connection_reestablished", () => out({ step: "reestablished" }));
  await client.connect(url);
  const session = await client.createSession();
  session.on("session_restored", () => out({ step: "restored" }));
  const sub = ClientSubscription.create(session, {
    requestedPublishingInterval: 100, requestedLifetimeCount: 100, requestedMaxKeepAliveCount: 10,
    maxNotificationsPerPublish: 100, publishingEnabled: true, priority: 1,
  });
  let waiting = null;
  const item = ClientMonitoredItem.create(sub, { nodeId: "ns=1;s=T1", attributeId: AttributeIds.Value },
    { samplingInterval: 50, discardOldest: true, queueSize: 10 }, TimestampsToReturn.Both);
  item.on("changed", (dv) => { if (waiting && dv.value.value === 55) { const w = waiting; waiting = null; w(dv); } });
  await new Promise((r) => setTimeout(r, 300));
  out({ step: "subscribed" });
  const dv = await new Promise((resolve) => { waiting = resolve; });
  out({ step: "change", value: dv.value.value });
  await session.close();
  await client.disconnect();
  out({ step: "done" });
}

(mode === "login" ? login() : mode === "reconnect" ? reconnect() : main()).then(
  () => process.exit(0),
  (e) => { out({ step: "fatal", error: String(e && e.message) }); process.exit(2); });
