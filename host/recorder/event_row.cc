#include "host/recorder/event_row.h"

#include <utility>

namespace host {

// Column lists keep the names of the framework's structures and operations.
const std::vector<TableSchema>& AllSchemas() {
  static const std::vector<TableSchema> schemas = [] {
    std::vector<TableSchema> s;
    auto table = [&s](const char* name, std::vector<std::pair<const char*, bool>> columns) {
      TableSchema schema;
      schema.name = name;
      for (const auto& column : columns) {
        schema.columns.push_back(column.first);
        schema.integer.push_back(column.second);
      }
      s.push_back(std::move(schema));
    };
    const bool I = true, B = false;
    table("web_events", {{"reservedText", B},  {"timeText", B},
                         {"reservedValue", I}, {"type", I},
                         {"result", I},        {"ip", B},
                         {"proxy_ip", B},      {"x_forwarded", B},
                         {"userAgent", B},     {"host", B},
                         {"url", B},           {"queryString", B},
                         {"referer", B},       {"method", B},
                         {"cookie", B},        {"regexMatch", B},
                         {"ruleDesc", B},      {"webPagePhysicalPath", B},
                         {"reserve1", B},      {"localTimestamp", I},
                         {"message", B}});
    table("login_events", {{"reservedText", B},
                           {"timeText", B},
                           {"reservedValue", I},
                           {"loginUser", B},
                           {"ip", B},
                           {"eventId", I},
                           {"reservedValue2", I},
                           {"resultText", B},
                           {"message", B}});
    table("warnings", {{"timeText", B}, {"title", B}, {"message", B}});
    table("cloud_events", {{"text", B}});
    table("url_samples", {{"address", B}, {"method", B}, {"body", B}});
    // applied: 1 when every entry was blocked, 0 when not (NULL: no
    // enforcement back end); reason: why not; elements: what went to the
    // kernel; expires: Unix time the latest of those blocks ends.
    table("ip_controls", {{"address", B},
                          {"method", B},
                          {"request", B},
                          {"call_flag", I},
                          {"timeout", I},
                          {"applied", I},
                          {"reason", B},
                          {"elements", B},
                          {"expires", I}});
    table("run_log", {{"level", I}, {"message", B}, {"location", B}});
    table("config_queries", {{"operation", B}});
    return s;
  }();
  return schemas;
}

const std::vector<Table>& AllTables() {
  static const std::vector<Table> tables = {
      Table::kWebEvents,  Table::kLoginEvents, Table::kWarnings, Table::kCloudEvents,
      Table::kUrlSamples, Table::kIpControls,  Table::kRunLog,   Table::kConfigQueries};
  return tables;
}

const TableSchema& SchemaOf(Table table) { return AllSchemas()[static_cast<size_t>(table)]; }

}  // namespace host
