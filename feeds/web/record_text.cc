#include "feeds/web/record_text.h"

#include <arpa/inet.h>

#include "frame/json_writer.h"
#include "platform/code_page.h"

namespace webfeed {

std::string ToGbk(const std::string& utf8, size_t max_bytes) {
  size_t end = utf8.size();
  if (end > max_bytes) {
    end = max_bytes;
    // Back off continuation bytes (10xxxxxx) so that no sequence is cut; a
    // lead byte left without its continuation would only become "?".
    while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
  }
  std::string out;
  if (!platform::Utf8ToGbk(utf8.substr(0, end), &out)) out.clear();
  return out;
}

std::string RecordLine(const Json::Value& value) {
  std::string line = WriteFastJson(value);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

namespace {

bool IsAddress(const std::string& text) {
  unsigned char buffer[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

std::string Trimmed(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return std::string();
  const size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

ClientAddresses AddressesOf(const std::string& peer, const std::string& forwarded) {
  const std::string first = Trimmed(forwarded.substr(0, forwarded.find(',')));
  if (!first.empty() && first.size() < INET6_ADDRSTRLEN && IsAddress(first)) {
    return ClientAddresses{first, peer};
  }
  return ClientAddresses{peer, std::string()};
}

}  // namespace webfeed
