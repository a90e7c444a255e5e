// The web event that the module logs for one web record, through the
// module's own ProcessWebRecord with stand-ins for the framework.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_framework.h"
#include "web_events/web_record.h"

inline WebEvent Logged(const std::string& record) {
  testing_support::FakeLogOut log_out;
  testing_support::FakeGlobalConfig config;
  testing_support::FakeCloudCenter cloud;
  testing_support::FakeEventContext context;
  context.log_out = &log_out;
  context.config = &config;
  ProcessWebRecord(context, &cloud, record.data(), record.size());
  const std::vector<WebEvent> events = log_out.web_events();
  EXPECT_EQ(events.size(), 1u) << record;
  return events.empty() ? WebEvent() : events[0];
}
