// Start-up and teardown of the project's OPC UA servers and clients. opcua_setup runs once on
// the start-up thread, after the socket layer has started and before the ExSys tasks start;
// opcua_teardown on the stop thread after the tasks have stopped and before the socket layer
// stops. Both take the servers' and the clients' OPC UA mutexes inside the glue calls.
#pragma once

void opcua_setup();
void opcua_teardown();
