// The microphone commands as the application wires them: through the
// dispatcher, on the runtime, over the scripted audio facility (or the
// system's own when none is given).

#include <gtest/gtest.h>

#include <cstdlib>

#include "app_harness.hpp"
#include "platform/audio/fake_audio.hpp"

namespace talvo::lib {
namespace {

using platform::audio::FakeAudioHost;
using platform::audio::FakeDevice;
using testing::AppHarness;

// A device with only its name set; the other fields keep FakeDevice's defaults. The list test
// expects the id to equal the name.
FakeDevice mic(std::string name) {
    FakeDevice d;
    d.name = std::move(name);
    return d;
}

TEST(AudioCommands, ListAudioDevicesAnswersTheFacilitysMicrophones) {
    Subsystems parts;
    // The second argument is the zero-based index of the default device: 1 picks "USB", so the
    // answer marks that one and not "Built-in".
    parts.audio = std::make_shared<FakeAudioHost>(std::vector<FakeDevice>{mic("Built-in"), mic("USB")}, 1);
    AppHarness h(parts);
    h.manage_state();
    const auto a = h.answer("list_audio_devices");
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, R"([{"id":"Built-in","name":"Built-in","is_default":false},)"
                      R"({"id":"USB","name":"USB","is_default":true}])");
}

TEST(AudioCommands, WithoutAFacilityTheSystemsOwnIsAskedAndNoSoundServerMeansNoMicrophone) {
    ::setenv("PULSE_SERVER", "unix:/nonexistent/talvo-test/native", 1);
    // Built without parts, and only after PULSE_SERVER names a socket path that does not exist, so
    // a sound server on the test machine cannot add devices to the answer.
    AppHarness h;
    h.manage_state();
    const auto a = h.answer("list_audio_devices");
    ::unsetenv("PULSE_SERVER");
    // The variable is already unset here, so a failing ASSERT, which returns from the test, cannot
    // leave it set for later tests.
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, "[]");
}

TEST(AudioCommands, SetAudioDeviceChangesOnlyTheLiveSettings) {
    AppHarness h;
    auto state = h.manage_state();
    const auto a = h.answer("set_audio_device", R"({"deviceId":"USB"})");
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, "null");
    // The lock is a temporary that ends with this statement, before get_config is called.
    EXPECT_EQ(state->config->blocking_lock()->audio.device_id, std::optional<std::string>("USB"));
    const auto config = h.answer("get_config");
    ASSERT_TRUE(config.ok);
    EXPECT_NE(config.text.find(R"("audio":{"deviceId":"USB"})"), std::string::npos) << config.text;
    // Neither saved nor announced.
    EXPECT_FALSE(std::filesystem::exists(h.dir.path() / "app" / "config.json"));
    EXPECT_TRUE(h.shell->emits().empty());
}

TEST(AudioCommands, SetAudioDeviceTakesOnlyAText) {
    AppHarness h;
    auto state = h.manage_state();
    // A null, a number and an absent key: none of them clears or changes the device.
    for (const char* payload : {R"({"deviceId":null})", R"({"deviceId":5})", R"({})"}) {
        const auto a = h.answer("set_audio_device", payload);
        EXPECT_FALSE(a.ok) << payload;
    }
    // Read after all three refusals, so a value stored by any of them would show.
    EXPECT_EQ(state->config->blocking_lock()->audio.device_id, std::nullopt);
}

}  // namespace
}  // namespace talvo::lib
