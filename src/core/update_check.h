// The update check at start-up: ask the vendor for the latest version, confirm with the user,
// download the signed installer and start it.
//
// check_app_version() reads the vendor's checkUpdates.json; any announced version that differs
// from the running one (an older one too, or one that is not text at all) asks for an update.
// ask_update() shows the confirmation. run_update() downloads the installer package and its
// detached signature, writes the package to "orvanta_installer" in the working directory
// (owner-only, executable) and starts it only when the signature verifies against the configured
// publisher key; otherwise the file is deleted. The caller ends the process afterwards in every
// case.
//
// The functions keep no state; they are safe to call from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/vendor_client.h"
#include "platform/dialogs.h"

namespace orvanta::core {

// What the check found. update_version and update_url are set only when update_needed.
struct UpdateStatus {
  bool update_needed = false;
  std::string update_version;
  std::string update_url;

  // {"updateNeeded": bool} and, when true, "updateVersion" and "updateURL".
  nlohmann::json to_json() const;
  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

// Logs "check_app_version", GETs `check_updates_endpoint` and compares its
// latestVersion.version with `running_version`. A failed request, an error status, a body that
// is not JSON or a different version without a url all count as no update (logged at ERROR).
UpdateStatus check_app_version(VendorClient& client, const std::string& check_updates_endpoint,
                               const std::string& running_version);

// The check's reading of the vendor's answer (any JSON value), as above.
UpdateStatus read_update_answer(const nlohmann::json& answer, const std::string& running_version);

// The confirmation titled "Orvanta" with "OK" and "Cancel". True when the user chose "OK"; the
// caller ends the process with code 0 on false.
bool ask_update(platform::Dialogs& dialogs);

// The file name of the downloaded installer in the working directory.
inline constexpr const char* kInstallerFileName = "orvanta_installer";
// The signature is fetched from the installer's URL with this suffix.
inline constexpr const char* kSignatureSuffix = ".sig";

enum class UpdateRunOutcome {
  started,
  download_failed,        // the package could not be downloaded; nothing was written
  write_failed,           // the package could not be written to the working directory
  no_public_key,          // no publisher key is configured
  unreadable_public_key,  // the key file is missing or not a PEM public key
  signature_unavailable,  // the signature could not be downloaded
  signature_invalid,      // the signature does not match the package and key
  start_failed,           // verified, but the installer could not be started
};

const char* to_string(UpdateRunOutcome outcome);

struct UpdateRunResult {
  UpdateRunOutcome outcome = UpdateRunOutcome::download_failed;
  std::string reason;               // what went wrong, for the log; empty when started
  std::filesystem::path installer;  // where the package was written (deleted unless started)

  bool started() const { return outcome == UpdateRunOutcome::started; }
};

// Starts the verified installer as a separate process that outlives this one, without waiting.
// Throws on failure.
using InstallerLauncher = std::function<void(const std::filesystem::path& installer,
                                             const std::filesystem::path& working_dir)>;

// The launcher for real use: platform::spawn_detached in the working directory.
InstallerLauncher detached_installer_launcher();

struct UpdateRunParams {
  std::filesystem::path working_dir;  // ORVANTA_HOME
  std::string public_key_file;        // PEM publisher key (ORVANTA_UPDATE_PUBLIC_KEY); empty: none
  // The package may be large: a longer total limit than ordinary calls, redirects followed.
  RequestOptions download_options{std::chrono::minutes(10), std::chrono::seconds(10), true, 5,
                                  std::nullopt};
};

// Downloads status.update_url and status.update_url + ".sig", writes the package, verifies it and
// starts it with `launch`. Every failure is logged at ERROR and leaves no installer behind.
UpdateRunResult run_update(VendorClient& client, const UpdateStatus& status,
                           const UpdateRunParams& params, const InstallerLauncher& launch);

// True when `signature` is a valid signature of `data` by the PEM public key `public_key_pem`:
// Ed25519/Ed448 over the data itself, RSA and ECDSA over its SHA-256 digest. Throws
// std::invalid_argument when the text holds no readable public key.
bool verify_signature(std::string_view data, std::string_view signature,
                      std::string_view public_key_pem);

}  // namespace orvanta::core
