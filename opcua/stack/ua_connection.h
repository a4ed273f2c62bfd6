// A connection of the OPC UA stack: the record through which a network layer hands bytes to
// the stack and the stack sends its chunks. The network layer fills the operations; the stack
// calls them from the thread that drives it (server iteration or client call), never two at once.
#pragma once

#include "opcua/stack/ua_types.h"

struct UA_SecureChannel;

// Buffer and message limits of one side; 0 as maximum message size or chunk count means the
// stack's own caps (16 MiB, 5000 chunks).
struct UA_ConnectionConfig {
  UA_UInt32 protocolVersion;
  UA_UInt32 sendBufferSize;
  UA_UInt32 recvBufferSize;
  UA_UInt32 maxMessageSize;
  UA_UInt32 maxChunkCount;
};

enum UA_ConnectionState {
  UA_CONNECTION_CLOSED = 0,
  UA_CONNECTION_OPENING = 1,      // transport up, Hello/Acknowledge not yet done
  UA_CONNECTION_ESTABLISHED = 2,  // set by the stack once Hello/Acknowledge are done
};

struct UA_Connection {
  UA_ConnectionState state;
  UA_ConnectionConfig localConf;
  UA_ConnectionConfig remoteConf;
  UA_SecureChannel* channel;  // set by the stack
  UA_Int32 sockfd;
  void* handle;                     // the network layer's
  void* transport;                  // the network layer's: what the bytes travel through (opaque here)
  UA_DateTime openingDate;          // monotonic clock, 100 ns
  UA_ByteString incompleteMessage;  // bytes of a chunk not yet complete (owned by the stack)

  UA_StatusCode (*getSendBuffer)(UA_Connection* c, size_t length, UA_ByteString* buf);
  void (*releaseSendBuffer)(UA_Connection* c, UA_ByteString* buf);
  // Sends and frees buf in every case.
  UA_StatusCode (*send)(UA_Connection* c, UA_ByteString* buf);
  // Client side only: waits at most timeout ms; Good with an empty buffer when nothing came.
  UA_StatusCode (*recv)(UA_Connection* c, UA_ByteString* buf, UA_UInt32 timeout);
  void (*releaseRecvBuffer)(UA_Connection* c, UA_ByteString* buf);
  void (*close)(UA_Connection* c);
  void (*free)(UA_Connection* c);
};

extern const UA_ConnectionConfig UA_ConnectionConfig_default;  // {0, 65535, 65535, 0, 0}

// Frees the bytes of an incomplete chunk that a connection still holds.
void UA_Connection_clearIncomplete(UA_Connection* c);
