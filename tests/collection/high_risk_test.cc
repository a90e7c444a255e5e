// High-risk checks: the twenty strings, libinjection's verdict and
// fingerprint, and the findings text that the collection report carries.
#include "collection/high_risk.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "collection/libinjection.h"
#include "frame/json_reader.h"

namespace {

// The findings of a record text (parsed as the collection flow parses it).
bool FindingsOf(const std::string& record, std::string& findings) {
  CollectionRequest request;
  EXPECT_TRUE(ParseRecord(record, request)) << record;
  return CheckHighRisk(request, findings);
}

std::string Finding(const std::string& from, const std::string& key, const std::string& type,
                    const std::string& why) {
  return "{\n   \"from\" : \"" + from + "\",\n   \"key\" : \"" + key + "\",\n   \"type\" : \"" +
         type + "\",\n   \"why\" : \"" + why + "\"\n}\n";
}

// The findings text read back as a JSON array of objects.
Json::Value AsArray(const std::string& findings) {
  const std::string text = "[" + findings + "]";
  Json::Value root;
  EXPECT_TRUE(ParseJsonLenient(text.data(), text.data() + text.size(), &root)) << findings;
  return root;
}

TEST(HighRisk, FindingTextIsStyledJsonByteForByte) {
  std::string findings = "stale";
  ASSERT_TRUE(FindingsOf(R"({"query":"f=/etc/passwd"})", findings));
  EXPECT_EQ(findings,
            "{\n"
            "   \"from\" : \"urlquery\",\n"
            "   \"key\" : \"f\",\n"
            "   \"type\" : \"high_risk_string\",\n"
            "   \"why\" : \"/etc/passwd||\"\n"
            "}\n");
}

struct FindingCase {
  const char* name;
  std::string record;
  std::string findings;  // empty: none
};

TEST(HighRisk, FindingsOfRequests) {
  const std::string passwd = Finding("urlquery", "f", "high_risk_string", "/etc/passwd||");
  const FindingCase cases[] = {
      {"plain_path", R"({"query":"f=/etc/passwd"})", passwd},
      {"percent_then_base64", R"({"query":"f=L2V0Yy9wYXNzd2Q%3D"})", passwd},
      // The split at "=" takes the padding off: 15 bytes are no candidate.
      {"padding_removed_by_split", R"({"query":"f=L2V0Yy9wYXNzd2Q="})", ""},
      {"entries_in_list_order", R"({"postdata":"c=java.lang.Runtime.getRuntime().exec("})",
       Finding("postdata", "c", "high_risk_string", "getRuntime().exec(||java.lang.Runtime||")},
      {"case_sensitive", R"({"query":"c=JAVA.LANG.RUNTIME"})", ""},
      {"sql_injection", R"({"cookie":"id=1 union select 1,2,3"})",
       Finding("cookie", "id", "sql_fingerprint", "1UE1")},
      {"sql_injection_double_percent", R"({"query":"q=%2527%20or%201%3D1"})",
       Finding("urlquery", "q", "sql_fingerprint", "s&1")},
      {"both_types_for_one_value", R"({"query":"x=1' union select load_file('/etc/passwd')--"})",
       Finding("urlquery", "x", "high_risk_string", "/etc/passwd||") + "," +
           Finding("urlquery", "x", "sql_fingerprint", "sUEf(")},
      {"in_parameter_order_across_texts",
       R"({"query":"a=ok&b=/etc/hosts","postdata":"p=hello","cookie":"c=admin'--"})",
       Finding("urlquery", "b", "high_risk_string", "/etc/hosts||") + "," +
           Finding("cookie", "c", "sql_fingerprint", "sc")},
      // The key is reported as it arrived, not normalised.
      {"key_not_normalised", R"({"query":"%66=/etc/passwd"})",
       Finding("urlquery", "%66", "high_risk_string", "/etc/passwd||")},
      {"no_parameters", R"({"url":"/etc/passwd"})", ""},
      {"harmless_values", R"({"query":"a=1&b=hello%20world&c=dW5pb24","cookie":"s=abc"})", ""},
      {"null_record", "null", ""},
  };
  for (const FindingCase& c : cases) {
    std::string findings = "stale";
    const bool found = FindingsOf(c.record, findings);
    EXPECT_EQ(found, !c.findings.empty()) << c.name;
    EXPECT_EQ(findings, c.findings) << c.name;
  }
}

TEST(HighRisk, KeysWithGbkQuotesAndControlsStayReadable) {
  // 你好 in GBK, a quote, a backslash and a control byte in the key.
  const std::string key = "\xc4\xe3\xba\xc3\"\\\x01";
  CollectionRequest request;
  request.params.push_back({"postdata", key, "/etc/passwd"});
  request.params.push_back({"postdata", key, "' or '1'='1"});
  std::string findings;
  ASSERT_TRUE(CheckHighRisk(request, findings));
  // GBK bytes are copied, not escaped as code points.
  EXPECT_NE(findings.find("\"key\" : \"\xc4\xe3\xba\xc3\\\"\\\\\\u0001\""), std::string::npos)
      << findings;
  const Json::Value all = AsArray(findings);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["key"].asString(), key);
  EXPECT_EQ(all[0]["type"].asString(), "high_risk_string");
  EXPECT_EQ(all[1]["key"].asString(), key);
  EXPECT_EQ(all[1]["type"].asString(), "sql_fingerprint");
  EXPECT_EQ(all[1]["why"].asString(), "s&sos");
  // The request keeps its values as they arrived.
  EXPECT_EQ(request.params[1].value, "' or '1'='1");
}

TEST(HighRisk, EveryListEntryIsFoundInListOrder) {
  const std::vector<std::string> entries = {"DeploymentFileRepository",
                                            "BSHDeployer",
                                            "InvokerTransformer",
                                            "allowStaticMethodAccess",
                                            "org.jboss.invocation.MarshalledInvocation",
                                            "xwork.MethodAccessor.denyMethodExecution",
                                            "JMXInvokerServlet",
                                            "getRuntime().exec(",
                                            "java.lang.Runtime",
                                            "java.lang.ProcessBuilder",
                                            "java.io.FileOutputStream",
                                            "java.io.FileInputStream",
                                            "java.io.DataInputStream",
                                            "org.apache.struts2.ServletActionContext@getResponse()",
                                            "java.lang.Math.class.forName",
                                            "import java.io",
                                            "/etc/hosts",
                                            "/etc/passwd",
                                            "JDatabaseDriverMysqli",
                                            "db_driver_mysql"};
  std::string all_reversed;
  std::string expected;
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string why = "untouched";
    EXPECT_TRUE(FindHighRiskStrings("x" + entries[i] + "y", why)) << entries[i];
    EXPECT_EQ(why, entries[i] + "||");
    // One byte short of the entry is no match.
    why = "untouched";
    EXPECT_FALSE(FindHighRiskStrings(entries[i].substr(0, entries[i].size() - 1), why))
        << entries[i];
    EXPECT_EQ(why, "untouched");
    all_reversed = entries[i] + " " + all_reversed;
    expected += entries[i] + "||";
  }
  std::string why;
  ASSERT_TRUE(FindHighRiskStrings(all_reversed, why));
  EXPECT_EQ(why, expected);
  // Bytes around and inside do not stop the search.
  ASSERT_TRUE(FindHighRiskStrings(std::string("\0\xff/etc/hosts\0", 14), why));
  EXPECT_EQ(why, "/etc/hosts||");
}

TEST(HighRisk, SqlFingerprintFollowsLibinjection) {
  const struct {
    std::string value;
    const char* fingerprint;  // nullptr: not SQL injection
  } cases[] = {
      {"", nullptr},
      {"hello world", nullptr},
      {"select", nullptr},
      {"' or 1=1", "s&1"},
      {"1;drop table users", "1;Tnn"},
      {"-1' UNION SELECT 1,2,3 -- -", "sUE1c"},
  };
  for (const auto& c : cases) {
    std::string fingerprint = "untouched";
    const bool sqli = SqlFingerprint(c.value, fingerprint);
    EXPECT_EQ(sqli, c.fingerprint != nullptr) << c.value;
    EXPECT_EQ(fingerprint, c.fingerprint ? c.fingerprint : "untouched") << c.value;
    // Same verdict and fingerprint as a bare call on the same bytes.
    char bare[kLibinjectionFingerprintSize * 2] = {};
    EXPECT_EQ(libinjection_sqli(c.value.data(), c.value.size(), bare) != 0, sqli) << c.value;
    if (sqli) {
      EXPECT_EQ(fingerprint, bare);
    }
  }
  // The whole value goes to libinjection: bytes after a NUL count.
  std::string fingerprint;
  ASSERT_TRUE(SqlFingerprint(std::string("\0' or 1=1", 9), fingerprint));
  EXPECT_EQ(fingerprint, "s&1");
}

TEST(HighRisk, HostileValuesGiveBoundedOutcomes) {
  // Random bytes (NUL included) of many sizes, and a few large values near a
  // queue record's size, through the whole check.
  std::mt19937 random(7);
  CollectionRequest request;
  for (int i = 0; i < 101; ++i) {
    std::string value(static_cast<size_t>(random() % 4096) + 1, '\0');
    for (char& c : value) c = static_cast<char>(random());
    request.params.push_back({"postdata", "k" + std::to_string(i), value});
  }
  request.params.push_back({"cookie", "big", std::string(4 << 20, '\'')});
  std::string huge_b64(3 << 20, 'Q');
  huge_b64 += "L2V0Yy9wYXNzd2Q=";  // ends like base64 of /etc/passwd
  request.params.push_back({"cookie", "b64", huge_b64});
  std::string findings;
  CheckHighRisk(request, findings);
  if (!findings.empty()) {
    const Json::Value all = AsArray(findings);
    EXPECT_GE(all.size(), 1u);
    for (const Json::Value& f : all) EXPECT_TRUE(f.isObject());
  }
}

}  // namespace
