// The node-opcua server the OPC UA benchmark compares the runtime's server with: the same
// writable Int32 variables ns=1;s=V0 ... ns=1;s=V<argv[3]-1> in a folder Bench under Objects, without
// security, on 127.0.0.1:argv[2]. Prints {"step":"ready"} once it listens.
"use strict";
const fs = require("fs");
const os = require("os");
const path = require("path");
const { OPCUAServer, OPCUACertificateManager, Variant, DataType, MessageSecurityMode, SecurityPolicy } =
  require("node-opcua");
const { out, endWithParent } = require(path.join(__dirname, "../tests/interop/peer_common"));
endWithParent();

const port = parseInt(process.argv[2], 10);
const count = parseInt(process.argv[3], 10);

async function main() {
  const pki = fs.mkdtempSync(path.join(os.tmpdir(), "uabench-"));
  const cm = (name) => new OPCUACertificateManager({ rootFolder: path.join(pki, name),
                                                     automaticallyAcceptUnknownCertificate: true });
  const server = new OPCUAServer({
    port, hostname: "127.0.0.1",
    securityModes: [MessageSecurityMode.None], securityPolicies: [SecurityPolicy.None],
    allowAnonymous: true, serverCertificateManager: cm("server"), userCertificateManager: cm("user"),
    serverCapabilities: { maxSessions: 100, operationLimits: { maxNodesPerRead: 10000, maxNodesPerWrite: 10000 } },
  });
  await server.initialize();
  const ns = server.engine.addressSpace.getOwnNamespace();
  const folder = ns.addFolder(server.engine.addressSpace.rootFolder.objects, { browseName: "Bench", nodeId: "s=Bench" });
  for (let i = 0; i < count; i++)
    ns.addVariable({ organizedBy: folder, browseName: "V" + i, nodeId: "s=V" + i, dataType: "Int32",
                     accessLevel: "CurrentRead | CurrentWrite", userAccessLevel: "CurrentRead | CurrentWrite",
                     value: new Variant({ dataType: DataType.Int32, value: 0 }) });
  await server.start();
  out({ step: "ready" });
}

main().catch((e) => { out({ step: "fatal", error: String(e && e.message) }); process.exit(2); });
