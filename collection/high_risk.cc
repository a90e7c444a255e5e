// High-risk strings and libinjection's SQL-injection verdict over the
// normalised value of every parameter, with the findings as styled JSON.
#include "collection/high_risk.h"

#include <cstring>
#include <vector>

#include "collection/libinjection.h"
#include "collection/normalise.h"
#include "frame/json_writer.h"

namespace {

// Fragments of known exploits and sensitive paths, searched in this order.
// Built on first use (C++ guarantees one initialisation); read-only after.
const std::vector<std::string>& HighRiskList() {
  static const std::vector<std::string> list = {
      "DeploymentFileRepository",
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
      "db_driver_mysql",
  };
  return list;
}

// Appends one finding in the StyledWriter layout of {"from", "key", "type",
// "why"}, written directly, separated from an earlier one by ",". The key's
// bytes (GBK, NUL) are written unchanged.
void AppendFinding(const char* type, const RequestParam& param, const std::string& why,
                   std::string& findings) {
  if (!findings.empty()) findings.push_back(',');
  findings.append("{\n   \"from\" : ");
  AppendJsonString(param.kind, &findings);
  findings.append(",\n   \"key\" : ");
  AppendJsonString(param.key, &findings);
  findings.append(",\n   \"type\" : ");
  AppendJsonString(type, type + std::strlen(type), &findings);
  findings.append(",\n   \"why\" : ");
  AppendJsonString(why, &findings);
  findings.append("\n}\n");
}

}  // namespace

bool FindHighRiskStrings(const std::string& value, std::string& why) {
  std::string result;
  for (const std::string& entry : HighRiskList()) {
    if (value.find(entry) != std::string::npos) {
      result += entry;
      result += "||";
    }
  }
  if (result.empty()) return false;
  why.swap(result);
  return true;
}

bool SqlFingerprint(const std::string& value, std::string& fingerprint) {
  if (value.empty()) return false;
  // libinjection_sqli initialises a state over exactly these bytes and asks
  // libinjection_is_sqli, the same verdict as an init with flags 28.
  char buffer[kLibinjectionFingerprintSize * 2] = {};
  if (libinjection_sqli(value.data(), value.size(), buffer) == 0) return false;
  fingerprint.assign(buffer, strnlen(buffer, sizeof buffer));
  return true;
}

bool CheckHighRisk(const CollectionRequest& request, std::string& findings) {
  findings.clear();
  std::string normalised;
  std::string why;
  std::string fingerprint;
  for (const RequestParam& param : request.params) {
    normalised = param.value;
    NormaliseValue(normalised);
    if (FindHighRiskStrings(normalised, why)) {
      AppendFinding("high_risk_string", param, why, findings);
    }
    if (SqlFingerprint(normalised, fingerprint)) {
      AppendFinding("sql_fingerprint", param, fingerprint, findings);
    }
  }
  return !findings.empty();
}
