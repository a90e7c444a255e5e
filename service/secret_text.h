// Texts that may carry a secret, made fit to print: a log line, an error
// message or a setting that holds a URL with a password.
//
// Stateless; any thread.
#pragma once

#include <string>

namespace service {

// `text` with the password of every URL in it replaced by "***":
// "nats://user:secret@host:4222" becomes "nats://user:***@host:4222"; a URL
// whose user part holds only a token ("nats://token@host") keeps the scheme
// and host, the token shown as "***". Everything else is unchanged.
std::string RedactUrlPasswords(const std::string& text);

}  // namespace service
