/*
 * Serves the update files from memory: the constructor reads the package, signs it once and
 * registers the routes, and start() then opens the port. Requests read package_ and signature_ on
 * the server's threads, and both stay unchanged after construction. Two callbacks, put into the
 * options by with_consent() before the services are built, let the account data ask the
 * diagnostics service.
 */
#include "vendor_service.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "util/files.h"
#include "vendor_pages.h"

namespace orvanta::sandbox {
namespace {

constexpr const char* kInstallerPath = "/files/orvanta_installer";

// Turns a FileError into the SandboxError the constructor promises, with `what` naming the file
// that could not be read.
std::string read_option_file(const std::filesystem::path& path, const char* what) {
  try {
    return read_file(path);
  } catch (const FileError& e) {
    throw SandboxError(std::string("cannot read the ") + what + ": " + e.what());
  }
}

}  // namespace

// Calls EVP_DigestSign twice: without a buffer it reports the largest size the signature may take,
// then it fills a buffer of that size. Failures empty OpenSSL's error queue, so that later calls
// on this thread do not find stale errors.
std::string sign_package(const std::string& data, const std::string& private_key_pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  if (!key) {
    ERR_clear_error();
    throw SandboxError("the signing key is not a PEM private key");
  }
  int type = EVP_PKEY_get_base_id(key.get());
  // Ed25519 and Ed448 do their own hashing and refuse a separate digest, so they must get null.
  const EVP_MD* digest =
      (type == EVP_PKEY_ED25519 || type == EVP_PKEY_ED448) ? nullptr : EVP_sha256();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  size_t length = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, digest, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, bytes, data.size()) != 1) {
    ERR_clear_error();
    throw SandboxError("the signing key cannot sign");
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, bytes,
                     data.size()) != 1) {
    ERR_clear_error();
    throw SandboxError("signing the update package failed");
  }
  // The reserved size is an upper bound. An ECDSA signature on P-256 reserves 72 bytes but may
  // take 70 or 71, and the unused tail must not be served.
  signature.resize(length);
  return signature;
}

VendorServiceOptions VendorService::with_consent(VendorServiceOptions options) {
  // Called before the members are built; the records are read only once requests arrive.
  options.accounts.consent_generation = [this](const std::string& client_id) {
    // A record that is not enabled gives no generation, even if it still holds one.
    ConsentRecord record = diagnostics_.consent(client_id);
    return record.enabled ? record.generation : std::nullopt;
  };
  options.accounts.flight_recordings = [this] { return diagnostics_.flight_recordings(); };
  return options;
}

VendorService::VendorService(VendorServiceOptions options)
    : options_(with_consent(std::move(options))) {
  // Signing dereferences package_ further down and relies on this check.
  if (options_.update_signing_key && !options_.update_package) {
    throw SandboxError("--update-signing-key needs --update-package");
  }
  if (options_.update_package) {
    package_ = read_option_file(*options_.update_package, "update package");
  }
  if (options_.update_signing_key) {
    signature_ =
        sign_package(*package_, read_option_file(*options_.update_signing_key, "signing key"));
    if (options_.corrupt_signature && !signature_->empty()) {
      // Still the right length, but no longer the package's signature.
      signature_->front() = static_cast<char>(signature_->front() ^ 0x55);
      signature_->back() = static_cast<char>(signature_->back() ^ 0x55);
    }
  }
  add_routes();
}

// Also runs after an explicit stop() or without any start(), so stop() has to stay repeatable.
VendorService::~VendorService() { stop(); }

void VendorService::add_routes() {
  server_.Get("/files/checkUpdates.json", [this](const httplib::Request&, httplib::Response& res) {
    // origin() is asked per request because an ephemeral port is not known when the routes are
    // added.
    nlohmann::json answer = {
        {"latestVersion",
         {{"version", options_.announce_version}, {"url", origin() + kInstallerPath}}}};
    res.set_content(answer.dump(), "application/json");
  });
  // The handlers copy this lambda, as it is gone once add_routes() returns.
  auto serve_file = [](const std::optional<std::string>& content, httplib::Response& res) {
    if (!content) {
      res.status = 404;
      return;
    }
    res.set_content(*content, "application/octet-stream");
  };
  server_.Get(kInstallerPath, [this, serve_file](const httplib::Request&, httplib::Response& res) {
    serve_file(package_, res);
  });
  server_.Get(std::string(kInstallerPath) + ".sig",
              [this, serve_file](const httplib::Request&, httplib::Response& res) {
                serve_file(signature_, res);
              });
  tracker_.add_routes(server_);
  accounts_.add_routes(server_);
  diagnostics_.add_routes(server_);
  add_vendor_pages(server_);
}

void VendorService::start() { server_.listen_in_background(options_.port); }

void VendorService::stop() {
  diagnostics_.release();
  server_.stop_and_join();
}

std::string VendorService::origin() const { return server_.origin(); }

}  // namespace orvanta::sandbox
