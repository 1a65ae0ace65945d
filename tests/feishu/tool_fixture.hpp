#pragma once
// The runner over the real launcher and the fake `lark-cli` program, in a
// folder of the test's own: a PATH folder, a HOME and an application-data
// folder where tests place the tool.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "feishu/cli.hpp"
#include "platform/process/process.hpp"
#include "support/fake_lark_tool.hpp"

namespace talvo::feishu::testing {

namespace fs = std::filesystem;

class ToolTest : public ::testing::Test {
protected:
    // The folder is named by the case and the process: the same case run at
    // once from another build on the machine has a folder of its own.
    ToolTest()
        : dir_(fs::path(::testing::TempDir()) /
               ("feishu_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
                std::to_string(::getpid()))),
          tool_((fs::remove_all(dir_), dir_ / "tool")) {}
    ~ToolTest() override { fs::remove_all(dir_); }

    fs::path path_dir() const { return dir_ / "path"; }
    fs::path home() const { return dir_ / "home"; }
    fs::path app_data() const { return dir_ / "app"; }
    fs::path managed_copy() const { return app_data() / "bin" / "lark-cli"; }
    fs::path npm_copy() const { return home() / ".npm-global" / "bin" / "lark-cli"; }

    void put_on_path() { tool_.place(path_dir() / "lark-cli"); }

    platform::process::Environment environment() const {
        return platform::process::Environment(
            {"PATH=" + path_dir().string(), "HOME=" + home().string(), tool_.environment_entry()});
    }

    LarkCli cli(std::optional<fs::path> managed_root = std::nullopt) const {
        return cli_with(environment(), std::move(managed_root));
    }
    LarkCli cli_with(platform::process::Environment env, std::optional<fs::path> managed_root = std::nullopt,
                     LarkCliLimits limits = {}) const {
        return LarkCli(launcher_, std::make_shared<const platform::process::Environment>(std::move(env)),
                       std::move(managed_root), limits);
    }

    fs::path dir_;
    talvo::testing::FakeLarkTool tool_;
    std::shared_ptr<platform::process::Launcher> launcher_ = platform::process::make_linux_launcher();
};

}  // namespace talvo::feishu::testing
