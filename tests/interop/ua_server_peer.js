// node-opcua server driven by the OPC UA client tests: serves ns=1;s=A (Int32), ns=1;s=B
// (Float) and writable ns=1;s=W and ns=1;s=X (Int32) without security on 127.0.0.1:argv[2]; each
// write of W or X is printed with its value and type. argv[3] is
// "anon" (anonymous only) or "user" (user "op" / "secret" with a plain-password token policy).
// Commands on standard input: "set A 5", "set B 2.5", "sessions". Prints one JSON per line.
"use strict";
const fs = require("fs");
const os = require("os");
const path = require("path");
const {
  OPCUAServer, OPCUACertificateManager, Variant, DataType, StatusCodes, MessageSecurityMode,
  SecurityPolicy, UserTokenType, UserTokenPolicy,
} = require("node-opcua");

const port = parseInt(process.argv[2], 10);
const mode = process.argv[3] || "anon";
const { out, endWithParent } = require("./peer_common");
endWithParent();

async function main() {
  const pki = fs.mkdtempSync(path.join(os.tmpdir(), "uapeer-"));
  const cm = (name) => new OPCUACertificateManager({ rootFolder: path.join(pki, name), automaticallyAcceptUnknownCertificate: true });
  const server = new OPCUAServer({
    port,
    hostname: "127.0.0.1",
    securityModes: [MessageSecurityMode.None],
    securityPolicies: [SecurityPolicy.None],
    allowAnonymous: mode === "anon",
    serverCertificateManager: cm("server"),
    userCertificateManager: cm("user"),
    userManager: { isValidUser: (u, p) => u === "op" && p === "secret" },
    serverCapabilities: { maxSessions: 20 },
  });
  await server.initialize();
  if (mode === "user") {
    // The pinned node-opcua offers user names on a None endpoint only with encrypted passwords:
    // add the plain-password policy that its allowUnsecurePassword option would add.
    for (const ep of server.endpoints)
      for (const ed of ep.endpointDescriptions())
        ed.userIdentityTokens.push(new UserTokenPolicy({
          policyId: "username_unsecure", tokenType: UserTokenType.UserName, securityPolicyUri: null }));
  }
  const addressSpace = server.engine.addressSpace;
  const ns = addressSpace.getOwnNamespace();
  const objects = addressSpace.rootFolder.objects;
  const vars = {
    A: ns.addVariable({ organizedBy: objects, browseName: "A", nodeId: "s=A", dataType: "Int32",
                        value: new Variant({ dataType: DataType.Int32, value: 0 }) }),
    B: ns.addVariable({ organizedBy: objects, browseName: "B", nodeId: "s=B", dataType: "Float",
                        value: new Variant({ dataType: DataType.Float, value: 0 }) }),
    W: ns.addVariable({ organizedBy: objects, browseName: "W", nodeId: "s=W", dataType: "Int32",
                        accessLevel: "CurrentRead | CurrentWrite", userAccessLevel: "CurrentRead | CurrentWrite",
                        value: new Variant({ dataType: DataType.Int32, value: 0 }) }),
    X: ns.addVariable({ organizedBy: objects, browseName: "X", nodeId: "s=X", dataType: "Int32",
                        accessLevel: "CurrentRead | CurrentWrite", userAccessLevel: "CurrentRead | CurrentWrite",
                        value: new Variant({ dataType: DataType.Int32, value: 0 }) }),
  };
  const big = ns.addFolder(objects, { browseName: "Big", nodeId: "s=Big" });
  for (let i = 0; i < 2000; i++)
    ns.addVariable({ componentOf: big, browseName: "BigVar" + i, nodeId: "s=BigVar" + i, dataType: "Int32",
                     value: new Variant({ dataType: DataType.Int32, value: i }) });
  for (const name of ["W", "X"])
    vars[name].on("value_changed", (dv) => out({ step: "written", value: dv.value.value, status: dv.statusCode.name,
                                                 name, type: DataType[dv.value.dataType] }));
  await server.start();
  out({ step: "ready" });
  let buf = "";
  process.stdin.on("data", (d) => {
    buf += d.toString();
    let i;
    while ((i = buf.indexOf("\n")) >= 0) {
      const line = buf.slice(0, i).trim().split(" ");
      buf = buf.slice(i + 1);
      if (line[0] === "set") {
        const v = vars[line[1]];
        const type = line[1] === "B" ? DataType.Float : DataType.Int32;
        v.setValueFromSource(new Variant({ dataType: type, value: parseFloat(line[2]) }), StatusCodes.Good);
        out({ step: "set", name: line[1] });
      } else if (line[0] === "sessions") {
        out({ step: "sessions", count: server.engine.currentSessionCount });
      } else if (line[0] === "stop") {
        server.shutdown(0).then(() => process.exit(0));
      }
    }
  });
}

main().catch((e) => { out({ step: "fatal", error: String(e && e.message) }); process.exit(2); });
