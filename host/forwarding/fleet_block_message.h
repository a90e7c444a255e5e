// A fleet block message: one block or unblock that a host of the fleet
// publishes on halvex.<host-id>.fleet_blocks in the fleet's stream, for the
// other hosts to apply. Body: one JSON object
//   {"kind":"block"|"unblock","range":"198.51.100.7" or "A-B",
//    "until":UNIX_S (0 for an unblock),"reason":TEXT,
//    "origin_host":HOST_ID,"origin_event":TEXT,"sent":UNIX_S}
// The message id is <host-id>:fleet:<origin_event>, so a message sent twice
// is dropped by the stream.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "host/enforcement/ip_range.h"

namespace host {
namespace forwarding {

struct FleetBlockMessage {
  bool unblock = false;
  enforcement::IpRange range;
  int64_t until = 0;         // Unix seconds the block ends; 0 for an unblock
  std::string reason;        // the origin's reason, shown in the journal and the blocks table
  std::string origin_host;   // the host that decided it
  std::string origin_event;  // what it was there ("block 42", "unblock 42")
  int64_t sent = 0;          // Unix seconds, when published
};

// The subject a host publishes its fleet blocks on.
std::string FleetBlocksSubject(const std::string& host_id);
// The subject every host reads: every host's fleet blocks.
std::string AllFleetBlocksSubject();
// The host id of a fleet blocks subject; empty when `subject` is not one.
std::string HostOfFleetBlocksSubject(const std::string& subject);

std::string FleetBlockBody(const FleetBlockMessage& message);
std::string FleetBlockMessageId(const FleetBlockMessage& message);

// False with `*error` when `body` is not a fleet block message: not JSON
// (or nested too deep), a missing or mistyped field, a range that does not
// parse, texts longer than a few hundred bytes.
bool ParseFleetBlockBody(const std::string& body, FleetBlockMessage* message, std::string* error);

// The prefix length of the smallest CIDR that holds `range` (32 for one
// IPv4 address, 128 for one IPv6 address).
int CoveringPrefix(const enforcement::IpRange& range);

}  // namespace forwarding
}  // namespace host
