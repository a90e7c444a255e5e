// The settings of enforcement ([enforce] in the config file, the --enforce
// options of agent-host: run/options.cc binds them to the command line).
//
// Plain data; read by CHostEnforcement (host_enforcement.h) at start and
// on reload.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

// [enforce]: blocks in the kernel (host/enforcement/).
struct EnforceOptions {
  std::string backend = "none";  // "none" (record only) or "nftables"
  std::string nft_table = "halvex";
  std::vector<std::string> allow;  // CIDRs never blocked, besides loopback and own addresses
  std::string allow_file;          // more of them, one a line; its lines are added to `allow`
  uint64_t ban_time = 3600;        // seconds, for a request without a time
  uint64_t max_ban_time = 30 * 86400;
  double ban_time_factor = 1;  // repeat offenders; 1: off
  uint64_t recidive_window = 86400;
  bool flush_on_stop = false;
  bool allow_wide_blocks = false;     // ranges wider than an IPv4 /16 or an IPv6 /32
  uint64_t ipv6_block_prefix = 64;    // single IPv6 addresses blocked as this prefix; 128: not
  std::vector<uint16_t> block_ports;  // empty: every port
  std::string block_action = "drop";  // or "reject"
};

}  // namespace host
