// Secrets for the NATS connection read from files, so that none has to sit
// in the command line (which every local user can read) or in the URL of
// the config file (which --print-config and the logs show, masked).
//
// A file that other users may read or write is refused: the secret in it is
// no secret any more.
//
// Stateless; any thread.
#pragma once

#include <string>

#include "host/forwarding/forward_settings.h"

namespace host {
namespace forwarding {

// A user file: the user name on the first line, the password on the second
// (line ends and a final newline are not part of either). False with
// `*error` when the file cannot be read, is open to other users or has no
// user name.
bool ReadUserFile(const std::string& path, std::string* user, std::string* password,
                  std::string* error);

// A file holding an NKey seed ("SU..."; the line that starts with 'S' is
// taken, so the nk tool's output and a credentials-style file both serve):
// `*public_key` becomes the seed's public key ("U..."), which the server's
// account lists. False with `*error` when the file cannot be read, is open
// to other users or holds no valid seed.
bool ReadNkeySeedFile(const std::string& path, std::string* public_key, std::string* error);

// Reads the user and NKey seed files that `settings` names, so that a bad
// one is refused when the host starts rather than at every connection
// attempt. False with `*error` naming the file.
bool CheckCredentialFiles(const ForwardSettings& settings, std::string* error);

// The public key of an NKey seed in its text form; false when `seed` is not
// a valid seed.
bool NkeyPublicKey(const std::string& seed, std::string* public_key);

}  // namespace forwarding
}  // namespace host
