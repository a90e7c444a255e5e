// Which web event type a ModSecurity rule match stands for.
//
// Rules of the OWASP Core Rule Set are numbered by family: the thousands of a
// rule id name its family (942xxx: SQL injection). Rules outside the Core
// Rule Set are typed by their tags ("attack-sqli", ...), the names the Core
// Rule Set gives its families too. The table, family or tag → web type:
//
//   family  tag                           web type
//   910     attack-reputation-ip          26 deny_scanner
//   913     attack-reputation-scanner,    26 deny_scanner
//           -crawler, -scripting
//   911     (attack-generic)              11 method_protect
//   920-922 attack-protocol,              11 method_protect
//           attack-multipart-header
//   912     attack-dos                     0 cc_attack
//   930     attack-lfi                    10 file_download
//   931     attack-rfi                     6 application_val
//   932     attack-rce                     6 application_val
//   933     attack-injection-php           6 application_val
//   934     attack-injection-nodejs        6 application_val
//   943     attack-fixation                6 application_val
//   944     (attack-rce)                   6 application_val
//   941     attack-xss                     9 xss_inject
//   942     attack-sqli                    8 sql_inject
//   950-954 attack-disclosure             12 sensitive
//   200     (ModSecurity's recommended    11 method_protect
//            settings: request body checks)
//
// Rules that only add up or report scores (901 initialisation, 949/959
// blocking evaluation, 980 correlation) stand for no attack of their own. Any
// other rule is type 20 (http_key, HTTP request protection).
//
// Stateless; any thread.
#pragma once

#include <string_view>
#include <vector>

namespace webfeed {

constexpr int kCcAttackType = 0;
constexpr int kHttpKeyType = 20;
constexpr int kScannerType = 26;

// The Core Rule Set's inbound and outbound anomaly threshold rules: their
// match means the transaction's score reached the blocking level.
constexpr int kInboundAnomalyRule = 949110;
constexpr int kOutboundAnomalyRule = 959100;

// Web type of a match of rule `rule_id` carrying `tags`; -1 for a rule that
// stands for no attack of its own (the scoring rules above).
int WebTypeOfRule(long rule_id, const std::vector<std::string_view>& tags);

}  // namespace webfeed
