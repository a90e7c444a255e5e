// Parts of the RPC facility that only the framework layer itself builds on:
// the concrete call packer factory and the in-process transport.
#pragma once

#include "frame/framework/rpc.h"

namespace fwbase {

// Stateless; one instance may serve every thread at once.
ICallPackerFactory* NewCallPackerFactory();

// Routes requests to the servers registered per interface id. Deleting it
// waits for handlers still running on its worker threads.
ITransport* NewInProcessTransport();

}  // namespace fwbase
