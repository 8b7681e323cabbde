/*
 * Runs the installation against a temporary folder and a made-up environment, so the real user's
 * browser configuration is not touched.
 */
#include "relay/native_host_install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "relay/native_host_manifest.h"
#include "util/files.h"

namespace orvanta::relay {
namespace {

namespace fs = std::filesystem;
using platform::MapEnvironment;

class NativeHostInstallTest : public testing::Test {
 protected:
  NativeHostInstallTest() {
    std::string pattern = ::testing::TempDir() + "orvanta_host_install_XXXXXX";
    // mkdtemp replaces the X's inside `pattern`, which afterwards holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    host_ = dir_ / "pipe_proxy";
    // The script is never run; installation only needs a regular file at this path.
    std::ofstream(host_) << "#!/bin/sh\n";
  }
  ~NativeHostInstallTest() override {
    // The error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  fs::path host_;
};

TEST_F(NativeHostInstallTest, RegistersTheRelayWithChromeAndChromium) {
  // HOME points nowhere, so the test passes only if XDG_CONFIG_HOME is preferred.
  MapEnvironment env({{"XDG_CONFIG_HOME", (dir_ / "cfg").string()}, {"HOME", "/nowhere"}});
  auto written = install_native_host(env, host_);
  EXPECT_THAT(written, testing::ElementsAre(
                           dir_ / "cfg/google-chrome/NativeMessagingHosts/com.orvanta.native.json",
                           dir_ / "cfg/chromium/NativeMessagingHosts/com.orvanta.native.json"));
  for (const auto& file : written) {
    EXPECT_EQ(read_file(file), native_host_manifest(host_)) << file;
  }
}

TEST_F(NativeHostInstallTest, RefusesAMissingRelayOrNoConfigurationFolder) {
  MapEnvironment env({{"HOME", dir_.string()}});
  // The first three calls have a configuration folder but a bad host: absent, relative, a
  // directory. The fourth has a good host and an empty environment.
  EXPECT_THROW(install_native_host(env, dir_ / "absent"), std::invalid_argument);
  EXPECT_THROW(install_native_host(env, "pipe_proxy"), std::invalid_argument);
  EXPECT_THROW(install_native_host(env, dir_), std::invalid_argument);
  EXPECT_THROW(install_native_host(MapEnvironment(), host_), std::invalid_argument);
  // No .config folder shows that the refusals came before anything was written.
  EXPECT_FALSE(fs::exists(dir_ / ".config"));
}

}  // namespace
}  // namespace orvanta::relay
