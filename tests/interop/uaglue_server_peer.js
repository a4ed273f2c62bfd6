// node-opcua client driven by the OPC UA glue tests: connects without security to the runtime's
// server at argv[2], browses and reads the project's variables, writes to them, then monitors
// ns=1;s=T1 and prints each change until it reads "done" on standard input. With argv[3] "read"
// it only reads ns=1;s=<argv[4]> (retrying the connection while the runtime starts); with
// "discovery" it prints the discovery URLs the server gives (FindServers, GetEndpoints with an
// empty URL); with "details" what a generic client reads of namespace 0 at connect. One JSON per
// line.
"use strict";
const {
  OPCUAClient, AttributeIds, DataType, MessageSecurityMode, SecurityPolicy, TimestampsToReturn,
  ClientSubscription, ClientMonitoredItem, GetEndpointsRequest, readServerCapabilities,
} = require("node-opcua");

const url = process.argv[2];
const { out, step, nextLine, endWithParent } = require("./peer_common");
endWithParent();



async function readOnly(id) {
  const client = OPCUAClient.create({
    applicationName: "uaglue-peer", securityMode: MessageSecurityMode.None, securityPolicy: SecurityPolicy.None,
    endpointMustExist: false, keepSessionAlive: false,
    connectionStrategy: { maxRetry: 300, initialDelay: 100, maxDelay: 200 },
  });
  await client.connect(url);
  const session = await client.createSession();
  // Until the diagram has written its value (the runtime may be slow on a loaded machine).
  const until = Date.now() + 30000;
  for (;;) {
    const dv = await session.read({ nodeId: "ns=1;s=" + id, attributeId: AttributeIds.Value });
    out({ step: "read", value: dv.value.value, status: dv.statusCode.name });
    if ((dv.statusCode.name === "Good" && dv.value.value) || Date.now() > until) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  await session.close();
  await client.disconnect();
  out({ step: "end" });
  process.exit(0);
}

function plainClient() {
  return OPCUAClient.create({
    applicationName: "uaglue-peer", securityMode: MessageSecurityMode.None, securityPolicy: SecurityPolicy.None,
    endpointMustExist: false, keepSessionAlive: false,
    connectionStrategy: { maxRetry: 20, initialDelay: 100, maxDelay: 300 },
  });
}

async function discovery() {
  const client = plainClient();
  await client.connect(url);
  await step("find_servers", async () => {
    const servers = await client.findServers();
    return { urls: servers.map((s) => s.discoveryUrls || []) };
  });
  await step("endpoints_empty_url", async () => {
    const resp = await new Promise((resolve, reject) =>
      client.performMessageTransaction(new GetEndpointsRequest({ endpointUrl: "" }),
                                       (err, r) => (err ? reject(err) : resolve(r))));
    return { urls: resp.endpoints.map((e) => e.endpointUrl),
             discovery: resp.endpoints.map((e) => e.server.discoveryUrls || []) };
  });
  await client.disconnect();
  out({ step: "end" });
  process.exit(0);
}

async function details() {
  const client = plainClient();
  await client.connect(url);
  const session = await client.createSession();
  const attr = async (nodeId, attributeId, indexRange) => {
    const dv = await session.read({ nodeId, attributeId, indexRange });
    const v = dv.value.value;
    return { status: dv.statusCode.name, value: v && typeof v === "object" && "length" in v ? Array.from(v) : v,
             type: DataType[dv.value.dataType] };
  };
  await step("server_event_notifier", () => attr("i=2253", AttributeIds.EventNotifier));
  await step("scalar_dimensions", () => attr("ns=1;s=T1", AttributeIds.ArrayDimensions));
  await step("array_dimensions", () => attr("i=2255", AttributeIds.ArrayDimensions));
  await step("scalar_range", () => attr("ns=1;s=T1", AttributeIds.Value, "1"));
  await step("redundancy", () => attr("i=3709", AttributeIds.Value));
  await step("server_children", async () => {
    const br = await session.browse("i=2253");
    return { names: br.references.map((r) => r.browseName.name).sort() };
  });
  await step("modelling_rules", async () => {
    const names = [];
    for (const id of ["i=78", "i=80"]) names.push((await attr(id, AttributeIds.BrowseName)).value.name);
    return { names };
  });
  await step("capabilities", async () => {
    const c = await readServerCapabilities(session);
    return { maxSessions: c.maxSessions, maxSubscriptions: c.maxSubscriptions,
             maxMonitoredItems: c.maxMonitoredItems, maxSubscriptionsPerSession: c.maxSubscriptionsPerSession,
             maxMonitoredItemsPerSubscription: c.maxMonitoredItemsPerSubscription,
             maxByteStringLength: c.maxByteStringLength, maxMonitoredItemsQueueSize: c.maxMonitoredItemsQueueSize,
             maxNodesPerRead: c.operationLimits.maxNodesPerRead };
  });
  await session.close();
  await client.disconnect();
  out({ step: "end" });
  process.exit(0);
}

async function main() {
  if (process.argv[3] === "read") return readOnly(process.argv[4]);
  if (process.argv[3] === "discovery") return discovery();
  if (process.argv[3] === "details") return details();
  const client = OPCUAClient.create({
    applicationName: "uaglue-peer", securityMode: MessageSecurityMode.None, securityPolicy: SecurityPolicy.None,
    endpointMustExist: false, keepSessionAlive: false,
    connectionStrategy: { maxRetry: 20, initialDelay: 100, maxDelay: 300 },
  });
  await client.connect(url);
  const session = await client.createSession();

  await step("browse", async () => {
    let nodeId = "i=85";
    const path = [];
    for (const name of ["Plant", "Line1", "T1"]) {
      const br = await session.browse(nodeId);
      const ref = br.references.find((r) => r.browseName.name === name);
      if (!ref) throw new Error("no " + name + " under " + nodeId);
      nodeId = ref.nodeId.toString();
      path.push({ name, nodeId, ns: ref.browseName.namespaceIndex, type: ref.typeDefinition.toString() });
    }
    return { path };
  });
  const read = async (id) => {
    const dv = await session.read({ nodeId: "ns=1;s=" + id, attributeId: AttributeIds.Value });
    return { value: dv.value.value, status: dv.statusCode.name };
  };
  for (const id of ["T1", "Msg", "RW", "Missing"]) await step("read " + id, () => read(id));
  const write = async (id, dataType, value) => {
    const sc = await session.write({ nodeId: "ns=1;s=" + id, attributeId: AttributeIds.Value,
                                     value: { value: { dataType, value } } });
    return { status: sc.name };
  };
  await step("write RW", () => write("RW", DataType.Int32, 7));
  await step("write T1", () => write("T1", DataType.Int32, 5));
  await step("write RW double", () => write("RW", DataType.Double, 1.5));
  await step("write Cmd", () => write("Cmd", DataType.String, "start"));
  await step("read RW", () => read("RW"));

  const sub = ClientSubscription.create(session, {
    requestedPublishingInterval: 50, requestedLifetimeCount: 100, requestedMaxKeepAliveCount: 10,
    maxNotificationsPerPublish: 0, publishingEnabled: true, priority: 1 });
  const item = ClientMonitoredItem.create(sub, { nodeId: "ns=1;s=T1", attributeId: AttributeIds.Value },
    { samplingInterval: 0, discardOldest: true, queueSize: 10 }, TimestampsToReturn.Both);
  item.on("changed", (dv) => out({ step: "change", value: dv.value.value, status: dv.statusCode.name }));
  await new Promise((r) => item.on("initialized", r));
  out({ step: "subscribed" });
  await nextLine();
  await sub.terminate();
  await session.close();
  await client.disconnect();
  out({ step: "end" });
  process.exit(0);
}

main().catch((e) => { out({ step: "fatal", error: String(e && e.message) }); process.exit(2); });
