// Login records written by another process into a login queue, drained by
// the login receiver task into ProcessLoginRecord: a brute-force source is
// sent to the blacklist manager before the window and the log entry, every
// record that parses reaches the cloud centre as written, and damaged
// records between them lose nothing.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/interprocess/shared_memory_object.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "login_events/login_message.h"
#include "login_events/login_record.h"
#include "platform/named_event.h"
#include "platform/registry.h"
#include "tests/support/fake_framework.h"
#include "tests/support/fake_rpc.h"
#include "tests/support/ordered_fakes.h"
#include "tests/support/queue_test_env.h"
#include "transport/queue_catalogue.h"
#include "transport/recv_login_log.h"

namespace {

using login_test::OrderedCloud;
using login_test::OrderedLogOut;
using login_test::OrderedWindow;
using login_test::Sequence;

TEST(LoginReceiverTest, RecordsFromAnotherProcessAreBlockedShownLoggedAndForwarded) {
  // In POSIX notation the sign is reversed: CST-8 is eight hours ahead of UTC. The expected time
  // text below depends on it.
  setenv("TZ", "CST-8", 1);
  tzset();
  // Shared by the window, log, cloud and RPC fakes, so that steps of different objects can be
  // compared as one sequence.
  Sequence seq;
  OrderedWindow window(&seq);
  OrderedLogOut log_out(&seq, /*with_id=*/true);
  OrderedCloud cloud(&seq);
  testing_support::FakeGlobalConfig config;
  config.mask = kWarnBruteForceBit;
  // Comes back as "TimeOut":900 in the request checked below.
  config.block_timeout = 900;
  auto& registry = fwbase::IFWBase::instance().registry();
  registry.register_object("obj.m.cloud.center", &cloud);
  login_test::FakeRpcFacility facility;
  facility.on_send = [&] { seq.Add("request"); };
  login_test::ScopedRpcRegistration registration(&facility);

  testing_support::FakeEventContext context(&log_out, &window, &config);

  transport_test::ScopedQueueName queue("login");
  const std::string crack = R"({"eventId":1048581,"ip":"1.2.3.4","localTimestamp":0,"result":0})";
  // The name is in GBK bytes, which are not valid UTF-8; the record must still reach the cloud
  // centre byte for byte.
  const std::string login =
      "{\"eventId\":0, \"login\":{\"loginUser\":\"\xd5\xc5\xc8\xfd\"}, \"result\":1}";  // 张三
  const std::vector<std::string> records = {
      crack,
      "{\"eventId\":",         // dropped
      std::string(3000, '['),  // too deep: dropped
      login,
  };

  rpc::CRecvLoginLog receiver(queue.name());
  receiver.set_processor(&ProcessLoginRecord);
  ASSERT_EQ(receiver.open(&context), 0);
  ASSERT_EQ(transport_test::WriteInChild(queue.name(), transport::kLoginQueueBlockSize,
                                         transport_test::WindowsTemp(), records),
            static_cast<int>(records.size()));
  // Only two of the four records parse. The cloud text is the last step of each, and the login
  // record is the last one written, so two texts mean that the damaged records have been passed
  // too.
  ASSERT_TRUE(transport_test::WaitFor([&] { return cloud.texts().size() >= 2; }, 60));
  receiver.stop();
  // After stop(), when the task no longer uses the centre, and before the local object goes out of
  // scope, so the registry keeps no dangling pointer.
  registry.unregister_object("obj.m.cloud.center");

  // The first four steps belong to the brute-force record and the last two to the login, which
  // causes no request and no window. The damaged records leave no step.
  EXPECT_EQ(seq.Steps(), (std::vector<std::string>{"request", "window", "log:1048581", "cloud",
                                                   "log:0", "cloud"}));
  ASSERT_EQ(facility.requests().size(), 1u);
  const std::string bytes = facility.requests()[0].bytes;
  // The call lies between 4 leading and 51 trailing bytes: of 100 bytes, 45 would be decoded. The
  // check keeps the unsigned subtraction below from wrapping.
  ASSERT_GT(bytes.size(), 4u + 51u);
  const login_test::DecodedCall call =
      login_test::DecodeFakeCall(bytes.substr(4, bytes.size() - 4 - 51));
  ASSERT_EQ(call.args.size(), 1u);
  // A single address is sent as a range whose beginning and end are equal.
  EXPECT_EQ(call.args[0].second,
            "{\"list\":[{\"AddrBegin\":\"1.2.3.4\",\"AddrEnd\":\"1.2.3.4\",\"Remark\":\"\","
            "\"TimeOut\":900}],\"target\":\"kernel\",\"type\":0}\n");

  const std::vector<LoginEvent> logged = log_out.login_events();
  ASSERT_EQ(logged.size(), 2u);
  // 检测到远程桌面暴力破解，IP：1.2.3.4()，已拦截。
  EXPECT_EQ(logged[0].message,
            "\xbc\xec\xb2\xe2\xb5\xbd\xd4\xb6\xb3\xcc\xd7\xc0\xc3\xe6\xb1\xa9\xc1\xa6\xc6\xc6\xbd"
            "\xe2\xa3\xacIP\xa3\xba"
            "1.2.3.4()\xa3\xac\xd2\xd1\xc0\xb9\xbd\xd8\xa1\xa3");
  // Timestamp 0 is midnight UTC, shown as 08:00:00 in the zone set at the start.
  EXPECT_EQ(logged[0].timeText, "1970-01-01 08:00:00");
  EXPECT_EQ(logged[1].loginUser, "\xd5\xc5\xc8\xfd");
  EXPECT_EQ(cloud.texts(), (std::vector<std::string>{crack, login}));
}

}  // namespace
