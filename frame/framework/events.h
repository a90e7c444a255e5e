// The two event structures that the module hands whole to the event log
// output ("obj.m.log.out"). Member order is part of the contract with the
// framework. Texts are byte strings, GBK unless stated.
#pragma once

#include <cstdint>
#include <string>

// One web interception event, filled from a web record and its sentence.
struct WebEvent {
  std::string reservedText;  // never set by the module
  std::string timeText;      // local time "%d-%02d-%02d %02d:%02d:%02d"
  int32_t reservedValue = 0;
  int32_t type = 0;
  int32_t result = 0;
  std::string ip;
  std::string proxy_ip;
  std::string x_forwarded;
  std::string userAgent;
  std::string host;
  std::string url;
  std::string queryString;
  std::string referer;
  std::string method;
  std::string cookie;
  std::string regexMatch;
  std::string ruleDesc;
  std::string webPagePhysicalPath;
  std::string reserve1;
  uint32_t localTimestamp = 0;
  std::string message;  // the Chinese sentence
};

// One login or brute-force event.
struct LoginEvent {
  std::string reservedText;
  std::string timeText;
  int32_t reservedValue = 0;
  std::string loginUser;
  std::string ip;
  int32_t eventId = 0;
  int32_t reservedValue2 = 0;
  std::string resultText;
  std::string message;
};
