// The Feishu sign-in's fixed callback ports: the fallback when one is taken
// and the text when all are. Skipped when another program holds one of them.

#include <gtest/gtest.h>

#include "auth/loopback.hpp"
#include "base/logging.hpp"
#include "support/fake_browser.hpp"

namespace talvo::auth {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;
constexpr const char* kInUse = "Address already in use (os error 98)";

std::vector<log::CapturedRecord> listener_warnings(const log::ScopedCapture& logs) {
    std::vector<log::CapturedRecord> out;
    for (const auto& r : logs.records())
        if (r.message == "loopback: callback listener failed") out.push_back(r);
    return out;
}

TEST(FeishuCallbackPorts, ATakenFirstPortFallsBackToTheSecondWithOneWarning) {
    {
        test::PortOccupier free_check({42863});
        if (!free_check.ok()) GTEST_SKIP() << free_check.why();
    }
    test::PortOccupier first({37841});
    if (!first.ok()) GTEST_SKIP() << first.why();
    log::ScopedCapture logs;
    auto bound = bind_listener_on_ports(kFeishuCallbackPorts);
    ASSERT_TRUE(bound) << bound.error().display();
    EXPECT_EQ(bound->port(), 42863);
    const auto warned = listener_warnings(logs);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_EQ(warned[0].fields, (Fields{{"port", "37841"}, {"error", kInUse}, {"retry", "true"}}));
}

TEST(FeishuCallbackPorts, AllPortsTakenNamesThePortsAndEveryAttempt) {
    test::PortOccupier all({37841, 42863, 46897});
    if (!all.ok()) GTEST_SKIP() << all.why();
    log::ScopedCapture logs;
    auto bound = bind_listener_on_ports(kFeishuCallbackPorts);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().display(),
              std::string("Auth error: 所有飞书回调候选端口 [37841, 42863, 46897] 均不可用。请关闭占用程序后重试。详情：") +
                  "37841: " + kInUse + "; 42863: " + kInUse + "; 46897: " + kInUse);
    std::vector<std::string> retries;
    for (const auto& r : listener_warnings(logs)) retries.push_back(r.fields.at(2).second);
    EXPECT_EQ(retries, (std::vector<std::string>{"true", "true", "false"}));
}

}  // namespace
}  // namespace talvo::auth
