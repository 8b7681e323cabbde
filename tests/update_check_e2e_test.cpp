// The update check against the real orvanta-sandbox program: the sandbox announces a version and
// serves a signed installer package; the program's check, download, signature check and start
// run against it as they would against the vendor.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/update_check.h"
#include "core/vendor_client.h"
#include "core/version.h"
#include "sandbox_process.h"
#include "util/files.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;

using e2e::wait_for;

// Builds a throwaway Ed25519 key pair, a shell script that serves as the installer package, and a
// marker path that only the script creates. A test starts the sandbox with chosen arguments,
// passes the returned origin to the version check, then hands the resulting status to the update
// run. The launcher is wrapped in a counter, so a test can tell an installer that was never
// started from one that was started and failed. The client has to go before the sandbox at the
// end.
std::string pem_of(EVP_PKEY* key, bool private_key) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (private_key) {
    // The null cipher writes the private key unencrypted, so whoever loads the file needs no
    // passphrase.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PUBKEY(bio, key);
  }
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied out before BIO_free
  // releases it.
  long len = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(len));
  BIO_free(bio);
  return text;
}

class UpdateCheckE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "orvanta-e2e-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so pattern holds the real folder name only after this
    // call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    home_ = dir_ / "home";
    fs::create_directory(home_);

    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    ASSERT_NE(key, nullptr);
    write_file_atomic(dir_ / "signing.pem", pem_of(key, true), 0600);
    write_file_atomic(dir_ / "publisher.pem", pem_of(key, false));
    EVP_PKEY_free(key);

    marker_ = dir_ / "installer-ran";
    // Running the script leaves the marker file, which is the proof that the installer really ran.
    // Mode 0700 makes the source script executable.
    write_file_atomic(dir_ / "package.sh",
                      "#!/bin/sh\necho installed > '" + marker_.string() + "'\n", 0700);
  }

  void TearDown() override {
    // Closes the kept-alive connections first, so the sandbox has nothing to wait for.
    client_.reset();
    sandbox_.reset();
    // With an error code remove_all reports a failed deletion there instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts the sandbox with `args` and returns its vendor origin from the ports file.
  std::string start_sandbox(std::vector<std::string> args) {
    sandbox_ = std::make_unique<e2e::SandboxProcess>(dir_);
    // An empty string means the start failed. The ASSERT macros need a void function, so each test
    // checks the result itself.
    if (!sandbox_->start(std::move(args))) return {};
    return sandbox_->ports().at("vendor").get<std::string>();
  }

  std::vector<std::string> package_args() const {
    return {"--announce-version",   "9.9.9",
            "--update-package",     (dir_ / "package.sh").string(),
            "--update-signing-key", (dir_ / "signing.pem").string()};
  }

  core::UpdateRunResult run_update(const core::UpdateStatus& status) {
    core::UpdateRunParams params;
    params.working_dir = home_;
    params.public_key_file = (dir_ / "publisher.pem").string();
    auto start = core::detached_installer_launcher();
    return core::run_update(*client_, status, params,
                            [&](const fs::path& installer, const fs::path& working_dir) {
                              // Counted before the real launcher runs, so an attempt that fails
                              // still shows up in launches_.
                              ++launches_;
                              start(installer, working_dir);
                            });
  }

  fs::path installer() const { return home_ / core::kInstallerFileName; }

  // Held by pointer so that TearDown can destroy the client while the sandbox is still running.
  std::unique_ptr<core::VendorClient> client_ = std::make_unique<core::VendorClient>();
  fs::path dir_;
  fs::path home_;
  fs::path marker_;
  std::unique_ptr<e2e::SandboxProcess> sandbox_;
  int launches_ = 0;
};

TEST_F(UpdateCheckE2eTest, SignedInstallerIsDownloadedVerifiedAndStarted) {
  auto args = package_args();
  std::string vendor = start_sandbox(args);
  ASSERT_FALSE(vendor.empty());

  auto status =
      core::check_app_version(*client_, vendor + "/files/checkUpdates.json", core::kAppVersion);
  ASSERT_TRUE(status.update_needed);
  EXPECT_EQ(status.update_version, "9.9.9");
  EXPECT_EQ(status.update_url, vendor + "/files/orvanta_installer");

  auto result = run_update(status);

  EXPECT_TRUE(result.started()) << result.reason;
  EXPECT_EQ(launches_, 1);
  EXPECT_EQ(read_file(installer()), read_file(dir_ / "package.sh"));
  // The installer runs detached from the test, so the marker may appear some time after run_update
  // returns.
  EXPECT_TRUE(wait_for([&] { return fs::exists(marker_); })) << "the installer did not run";
}

TEST_F(UpdateCheckE2eTest, CorruptSignatureIsNeverStartedAndTheFileIsDeleted) {
  auto args = package_args();
  // The version 9.9.9 is still announced, so the check asks for an update as usual and the run
  // gets as far as the signature.
  args.push_back("--corrupt-signature");
  std::string vendor = start_sandbox(args);
  ASSERT_FALSE(vendor.empty());

  auto status =
      core::check_app_version(*client_, vendor + "/files/checkUpdates.json", core::kAppVersion);
  ASSERT_TRUE(status.update_needed);

  auto result = run_update(status);

  EXPECT_EQ(result.outcome, core::UpdateRunOutcome::signature_invalid) << result.reason;
  EXPECT_EQ(launches_, 0);
  EXPECT_FALSE(fs::exists(installer()));
  EXPECT_FALSE(fs::exists(marker_));
}

TEST_F(UpdateCheckE2eTest, AnnouncingTheRunningVersionNeedsNoUpdate) {
  // Without --announce-version the sandbox announces this build's own version.
  std::string vendor = start_sandbox({});
  ASSERT_FALSE(vendor.empty());

  auto status =
      core::check_app_version(*client_, vendor + "/files/checkUpdates.json", core::kAppVersion);

  EXPECT_EQ(status, core::UpdateStatus{});
}

}  // namespace
}  // namespace orvanta
