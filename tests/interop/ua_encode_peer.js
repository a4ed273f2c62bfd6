// Encodes a set of OPC UA records with node-opcua's own encoders and prints "name hex" lines;
// the encoding tests decode them with our decoders (an independent check of field layouts).
"use strict";
const { BinaryStream } = require("node-opcua-binary-stream");
const o = require("node-opcua");

const hex = (obj) => {
  const s = new BinaryStream(obj.binaryStoreSize());
  obj.encode(s);
  return s.buffer.toString("hex");
};
const header = { requestHandle: 7, timeoutHint: 1000, timestamp: new Date(Date.UTC(2020, 0, 1)) };
const records = {
  variant_string_array: new o.Variant({ dataType: o.DataType.String, arrayType: o.VariantArrayType.Array, value: ["a", "bc"] }),
  variant_double: new o.Variant({ dataType: o.DataType.Double, value: 2.5 }),
  datavalue: new o.DataValue({ value: { dataType: o.DataType.Int32, value: 7 }, statusCode: o.StatusCodes.BadOutOfRange,
                               sourceTimestamp: new Date(Date.UTC(2020, 0, 1)), sourcePicoseconds: 5 }),
  read: new o.ReadRequest({ requestHeader: header, maxAge: 0, timestampsToReturn: o.TimestampsToReturn.Both,
                            nodesToRead: [{ nodeId: "ns=1;s=T1", attributeId: 13 }, { nodeId: "i=2255", attributeId: 13 }] }),
  write: new o.WriteRequest({ requestHeader: header, nodesToWrite: [{ nodeId: "ns=1;s=T1", attributeId: 13,
    value: { value: { dataType: o.DataType.Int32, value: 9 }, statusCode: o.StatusCodes.BadSensorFailure } }] }),
  activate: new o.ActivateSessionRequest({ requestHeader: header, localeIds: ["en"],
    userIdentityToken: new o.UserNameIdentityToken({ policyId: "username", userName: "op", password: Buffer.from("secret") }) }),
  create_items: new o.CreateMonitoredItemsRequest({ requestHeader: header, subscriptionId: 3, timestampsToReturn: o.TimestampsToReturn.Both,
    itemsToCreate: [{ itemToMonitor: { nodeId: "ns=1;s=T1", attributeId: 13 }, monitoringMode: o.MonitoringMode.Reporting,
      requestedParameters: { clientHandle: 11, samplingInterval: 50, queueSize: 4, discardOldest: true,
        filter: new o.DataChangeFilter({ trigger: o.DataChangeTrigger.StatusValue, deadbandType: o.DeadbandType.Absolute, deadbandValue: 0.5 }) } }] }),
  publish: new o.PublishRequest({ requestHeader: header, subscriptionAcknowledgements: [{ subscriptionId: 3, sequenceNumber: 12 }] }),
  browse: new o.BrowseRequest({ requestHeader: header, requestedMaxReferencesPerNode: 100,
    nodesToBrowse: [{ nodeId: "i=85", browseDirection: o.BrowseDirection.Forward, referenceTypeId: "i=33", includeSubtypes: true,
                      nodeClassMask: 0, resultMask: 63 }] }),
  create_session: new o.CreateSessionRequest({ requestHeader: header, sessionName: "s", requestedSessionTimeout: 60000,
    clientDescription: { applicationUri: "urn:x", applicationName: { text: "x" } }, maxResponseMessageSize: 0 }),
};
for (const [name, rec] of Object.entries(records)) process.stdout.write(name + " " + hex(rec) + "\n");
process.stdout.write("end\n");
