/*
 * Checks the key-to-id derivation, the manifest's fields and refusals, and the file written into a
 * temporary profile.
 */
#include "relay/native_host_manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "util/files.h"

namespace orvanta::relay {
namespace {

namespace fs = std::filesystem;

TEST(NativeHostManifestTest, ExtensionIdFollowsFromThePublicKey) {
  // Ties the two constants together: a new key needs a new id, or this fails.
  EXPECT_EQ(extension_id_from_public_key(kExtensionPublicKey), kExtensionId);
  // The text has 11 characters, not a multiple of 4, so it is refused before decoding.
  EXPECT_THROW(extension_id_from_public_key("not base64!"), std::invalid_argument);
}

TEST(NativeHostManifestTest, NamesTheRelayAndAllowsOnlyTheExtension) {
  auto manifest = nlohmann::json::parse(native_host_manifest("/opt/orvanta/pipe_proxy"));
  EXPECT_EQ(manifest["name"], "com.orvanta.native");
  EXPECT_EQ(manifest["path"], "/opt/orvanta/pipe_proxy");
  EXPECT_EQ(manifest["type"], "stdio");
  // Comparing the whole array means that an additional origin would fail too.
  EXPECT_EQ(manifest["allowed_origins"],
            nlohmann::json::array({std::string("chrome-extension://") + kExtensionId + "/"}));
}

TEST(NativeHostManifestTest, RefusesARelativePathOrABadId) {
  EXPECT_THROW(native_host_manifest("pipe_proxy"), std::invalid_argument);
  EXPECT_THROW(native_host_manifest("/x/pipe_proxy", "abc"), std::invalid_argument);
  // This id has the right length of 32, but its first letter, z, lies outside a to p; "abc" above
  // fails by length.
  EXPECT_THROW(native_host_manifest("/x/pipe_proxy", "zpnagdpllaoibhhmcbmeopklbjnadclm"),
               std::invalid_argument);
}

TEST(NativeHostManifestTest, WritesIntoTheProfilesNativeMessagingHostsFolder) {
  std::string pattern = ::testing::TempDir() + "orvanta_manifest_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  // The profile folder does not exist yet, so the write has to create it together with
  // NativeMessagingHosts.
  fs::path user_data_dir = fs::path(pattern) / "profile";

  // The relay path need not exist here: unlike install_native_host, this function only requires it
  // to be absolute.
  fs::path file = write_native_host_manifest(user_data_dir, "/opt/a/pipe_proxy");
  EXPECT_EQ(file, user_data_dir / "NativeMessagingHosts" / "com.orvanta.native.json");
  // Written again, the file is replaced whole.
  write_native_host_manifest(user_data_dir, "/opt/b/pipe_proxy");
  // The second path shows that the rewrite took effect, and parsing would fail on leftovers of the
  // first text.
  EXPECT_EQ(nlohmann::json::parse(read_file(file))["path"], "/opt/b/pipe_proxy");
  fs::remove_all(pattern);
}

}  // namespace
}  // namespace orvanta::relay
