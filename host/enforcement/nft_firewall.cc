/*
 * Manages one nftables table of the inet family that filters input by source address against two
 * interval sets, one for IPv4 and one for IPv6. Setup, removal and table deletion are built as
 * command text and run through one libnftables context with captured output; additions bypass it
 * and go to writer_. Check and List ask the same context for JSON: Check compares the structure
 * with what Prepare creates, List recovers the elements and their timers. If the context could not
 * be created, both hand over to Run, which reports that.
 */
#include "host/enforcement/nft_firewall.h"

#include <json/json.h>
#include <nftables/libnftables.h>

#include <exception>
#include <memory>

namespace host {
namespace enforcement {

namespace {

const char* SetOf(int family) { return family == 4 ? "blocked4" : "blocked6"; }

// The element value nft prints in JSON: "a", {"range": [a, b]} or
// {"prefix": {"addr": a, "len": n}}.
bool ReadValue(const Json::Value& value, IpRange* range) {
  // The parser's reason is dropped, since the caller simply skips a value that cannot be read.
  std::string why;
  if (value.isString()) return ParseRange(value.asString(), range, &why);
  if (!value.isObject()) return false;
  const Json::Value& pair = value["range"];
  if (pair.isArray() && pair.size() == 2 && pair[0].isString() && pair[1].isString())
    return ParseRange(pair[0].asString() + "-" + pair[1].asString(), range, &why);
  const Json::Value& prefix = value["prefix"];
  if (prefix.isObject() && prefix["addr"].isString() && prefix["len"].isIntegral())
    return ParseCidr(prefix["addr"].asString() + "/" + std::to_string(prefix["len"].asInt()), range,
                     &why);
  return false;
}

// Runs a list `command` with JSON output (and `flags` besides) and parses
// what it prints into `*root`; false with libnftables' first line or the
// parser's complaint.
bool ListJson(nft_ctx* ctx, const std::string& command, unsigned flags, Json::Value* root,
              std::string* error) {
  // Flags stay on the context until changed. They are cleared right after the command because Run
  // shares this context and would otherwise inherit the JSON mode.
  nft_ctx_output_set_flags(ctx, NFT_CTX_OUTPUT_JSON | flags);
  const int rc = nft_run_cmd_from_buffer(ctx, command.c_str());
  nft_ctx_output_set_flags(ctx, 0);
  const std::string out = nft_ctx_get_output_buffer(ctx);
  const std::string err = nft_ctx_get_error_buffer(ctx);
  if (rc != 0) {
    *error = err.substr(0, err.find('\n'));
    if (error->empty()) *error = "libnftables: cannot list";
    return false;
  }
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string why;
  bool parsed = false;
  // JsonCpp can throw instead of returning false, for instance when the nesting exceeds its stack
  // limit; that too becomes an ordinary error here.
  try {
    parsed = reader->parse(out.data(), out.data() + out.size(), root, &why);
  } catch (const std::exception& e) {
    why = e.what();
  }
  // The isObject test has to come first: looking up a key in a JSON array or string throws.
  if (!parsed || !root->isObject() || !(*root)["nftables"].isArray()) {
    *error = "libnftables: unreadable listing: " + why;
    return false;
  }
  return true;
}

}  // namespace

// The parameter is already moved from when writer_ is built, so writer_ copies the member instead.
// This needs table_ to be declared before writer_.
CNftFirewall::CNftFirewall(std::string table, BlockScope scope)
    : table_(std::move(table)), scope_(std::move(scope)), writer_(table_) {
  ctx_ = nft_ctx_new(NFT_CTX_DEFAULT);
  if (ctx_ != nullptr) {
    // Capture what libnftables prints, to hand its error text to the caller
    // instead of letting it reach our standard error unasked.
    nft_ctx_buffer_output(ctx_);
    nft_ctx_buffer_error(ctx_);
  }
}

CNftFirewall::~CNftFirewall() {
  if (ctx_ != nullptr) nft_ctx_free(ctx_);
}

// The name is pasted unquoted into command text, where a space, brace or newline would end it and
// start other syntax. So "host_2" passes, while "2host" and "my-host" do not.
bool CNftFirewall::ValidTableName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  if (!((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return true;
}

bool CNftFirewall::Run(const std::string& commands, std::string* error) {
  if (ctx_ == nullptr) {
    *error = "libnftables: no context (out of memory)";
    return false;
  }
  const int rc = nft_run_cmd_from_buffer(ctx_, commands.c_str());
  // Reading a buffer empties it for the next command.
  const char* err = nft_ctx_get_error_buffer(ctx_);
  nft_ctx_get_output_buffer(ctx_);
  if (rc == 0) return true;
  std::string text = err != nullptr ? err : "";
  // libnftables repeats the command and marks the position on two lines
  // below the message: the first line is the message.
  const size_t line = text.find('\n');
  if (line != std::string::npos) text.resize(line);
  if (text.empty()) text = "libnftables: command failed";
  *error = text;
  return false;
}

// Writes at most one command per family, because each set holds one address type, and no line for
// a family without elements. Two IPv4 ranges R1 (60 s) and R2 (0 s) in table t give "add element
// inet t blocked4 { R1 timeout 60s, R2 timeout 1s }", as timeouts below 1 are raised to 1, just as
// writer_ does.
std::string CNftFirewall::ElementCommands(const char* verb,
                                          const std::vector<FirewallElement>& elements,
                                          bool with_timeout) const {
  std::string out;
  for (int family : {4, 6}) {
    std::string list;
    for (const FirewallElement& e : elements) {
      if (e.range.begin.family != family) continue;
      if (!list.empty()) list += ", ";
      list += e.range.ToText();
      if (with_timeout)
        list += " timeout " + std::to_string(e.timeout_s < 1 ? 1 : e.timeout_s) + "s";
    }
    if (!list.empty())
      out += std::string(verb) + " element inet " + table_ + " " + SetOf(family) + " { " + list +
             " }\n";
  }
  return out;
}

// Everything goes to the kernel as one transaction, so a failure leaves the previous table as it
// was. The "add" commands for table, sets and chain accept what already exists, which lets this
// run on a first start and on later ones. The chain must be flushed before the rules are added:
// "add rule" appends, and a second run would otherwise leave two rules per set.
bool CNftFirewall::Prepare(const std::vector<FirewallElement>& elements, std::string* error) {
  const std::string t = "inet " + table_;
  std::string commands = "add table " + t +
                         "\n"
                         "add set " +
                         t +
                         " blocked4 { type ipv4_addr; flags interval, timeout; }\n"
                         "add set " +
                         t +
                         " blocked6 { type ipv6_addr; flags interval, timeout; }\n"
                         "add chain " +
                         t +
                         " input { type filter hook input priority filter - 10; policy accept; }\n"
                         "flush chain " +
                         t +
                         " input\n"
                         "flush set " +
                         t +
                         " blocked4\n"
                         "flush set " +
                         t +
                         " blocked6\n"
                         "add rule " +
                         t + " input ip saddr @blocked4 " + RuleTail() +
                         "\n"
                         "add rule " +
                         t + " input ip6 saddr @blocked6 " + RuleTail() + "\n";
  // These must follow the set flushes, which would otherwise wipe them again.
  commands += ElementCommands("add", elements, true);
  return Run(commands, error);
}

// Ports 22 and 443 without reject give "meta l4proto { tcp, udp } th dport { 22, 443 } drop". With
// no ports the verdict covers all traffic from the address. icmpx fits both IPv4 and IPv6, so both
// rules can share this text.
std::string CNftFirewall::RuleTail() const {
  std::string tail;
  if (!scope_.ports.empty()) {
    tail = "meta l4proto { tcp, udp } th dport { ";
    for (size_t i = 0; i < scope_.ports.size(); ++i)
      tail += (i ? ", " : "") + std::to_string(scope_.ports[i]);
    tail += " } ";
  }
  return tail + (scope_.reject ? "reject with icmpx admin-prohibited" : "drop");
}

// False means that the listing itself failed. A damaged table is a true result with `*missing`
// set; an empty `*missing` means that no gap was found.
bool CNftFirewall::Check(std::string* missing, std::string* error) {
  missing->clear();
  if (ctx_ == nullptr) return Run("", error);
  // The whole ruleset, terse: libnftables then reads no set's elements
  // (a listing of the table alone reads them all, 0.3 s of kernel time at
  // 100,000 blocks), so the check costs the same at any number of blocks.
  Json::Value root;
  if (!ListJson(ctx_, "list ruleset\n", NFT_CTX_OUTPUT_TERSE, &root, error)) return false;
  bool table = false;
  bool set4 = false, set6 = false, chain = false;
  int rules4 = 0, rules6 = 0, others = 0;
  for (const Json::Value& item : root["nftables"]) {
    if (!item.isObject()) continue;
    // Only what belongs to our table: the table itself names it "name".
    const bool is_table = item["table"].isObject();
    const char* kind = is_table                   ? "table"
                       : item["set"].isObject()   ? "set"
                       : item["chain"].isObject() ? "chain"
                                                  : "rule";
    // An item of another kind, such as nft's metainfo header, falls through to "rule", finds no
    // such key and is skipped by the null body.
    const Json::Value& body = item[kind];
    if (!body.isObject() || body["family"].asString() != "inet" ||
        body[is_table ? "name" : "table"].asString() != table_)
      continue;
    if (is_table) {
      table = true;
    } else if (item["set"].isObject()) {
      const Json::Value& set = item["set"];
      const std::string name = set["name"].asString();
      const bool flags = set["flags"].isArray() && set["flags"].size() == 2;
      if (name == "blocked4" && set["type"].asString() == "ipv4_addr" && flags) set4 = true;
      if (name == "blocked6" && set["type"].asString() == "ipv6_addr" && flags) set6 = true;
    } else if (item["chain"].isObject()) {
      const Json::Value& c = item["chain"];
      // Prepare's "filter - 10" comes back as a number: filter is 0, so -10.
      if (c["name"].asString() == "input" && c["hook"].asString() == "input" &&
          c["prio"].asInt() == -10)
        chain = true;
    } else if (item["rule"].isObject()) {
      const Json::Value& rule = item["rule"];
      if (rule["chain"].asString() != "input") continue;
      Json::StreamWriterBuilder writer;
      writer["indentation"] = "";
      // The expression is searched as compact text. The quotes in the search strings keep
      // "@blocked4" from matching a longer name such as "@blocked40".
      const std::string expr = Json::writeString(writer, rule["expr"]);
      const bool verdict =
          expr.find(scope_.reject ? "\"reject\"" : "\"drop\"") != std::string::npos;
      if (verdict && expr.find("\"@blocked4\"") != std::string::npos) {
        ++rules4;
      } else if (verdict && expr.find("\"@blocked6\"") != std::string::npos) {
        ++rules6;
      } else {
        // Any further rule in the chain counts against it: an accept ahead of ours would end the
        // chain before the sets are consulted.
        ++others;
      }
    }
  }
  // Only the first gap is named, from the outside in, since a missing table implies that the rest
  // is missing too.
  if (!table) {
    *missing = "table inet " + table_;
  } else if (!set4) {
    *missing = "set blocked4";
  } else if (!set6) {
    *missing = "set blocked6";
  } else if (!chain) {
    *missing = "chain input";
  } else if (rules4 != 1 || rules6 != 1 || others != 0) {
    *missing = "the chain's rules";
  }
  return true;
}

bool CNftFirewall::Add(const std::vector<FirewallElement>& elements, std::string* error) {
  return writer_.Add(elements, error);
}

bool CNftFirewall::Remove(const std::vector<FirewallElement>& elements, std::string* error) {
  if (elements.empty()) return true;
  // One transaction again: if a single element is gone, for instance because it timed out, the
  // kernel refuses the whole command and the others stay.
  return Run(ElementCommands("delete", elements, false), error);
}

bool CNftFirewall::DeleteTable(std::string* error) {
  return Run("delete table inet " + table_ + "\n", error);
}

// On false, `*elements` may already hold the IPv4 part, so it is complete only on true.
bool CNftFirewall::List(std::vector<FirewallElement>* elements, std::string* error) {
  elements->clear();
  if (ctx_ == nullptr) return Run("", error);
  for (int family : {4, 6}) {
    Json::Value root;
    if (!ListJson(ctx_, "list set inet " + table_ + " " + SetOf(family) + "\n", 0, &root, error))
      return false;
    for (const Json::Value& item : root["nftables"]) {
      if (!item.isObject() || !item["set"].isObject()) continue;
      // An empty set has no "elem" key; the lookup then gives null and the loop does not run.
      for (const Json::Value& member : item["set"]["elem"]) {
        FirewallElement e;
        const Json::Value& elem =
            member.isObject() && member["elem"].isObject() ? member["elem"] : member;
        const Json::Value& value = elem.isObject() && elem.isMember("val") ? elem["val"] : elem;
        if (!ReadValue(value, &e.range)) continue;
        if (elem.isObject()) {
          if (elem["timeout"].isIntegral()) e.timeout_s = elem["timeout"].asInt64();
          if (elem["expires"].isIntegral()) e.expires_s = elem["expires"].asInt64();
        }
        elements->push_back(e);
      }
    }
  }
  return true;
}

}  // namespace enforcement
}  // namespace host
