// The native-messaging host manifest: how Chromium finds pipe_proxy and which extension may start
// it.
//
// Chromium reads <user-data-dir>/NativeMessagingHosts/com.orvanta.native.json; the manifest names
// the relay program (absolute path, stdio) and allows only the Orvanta extension's origin. The
// extension's id is fixed by the public key in its manifest's "key" (the id is the first 32 hex
// digits of the SHA-256 of the DER key, digits 0-9a-f written as a-p); both live here so they
// cannot drift apart. Stateless and thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orvanta::relay {

inline constexpr const char* kNativeHostName = "com.orvanta.native";

// Base64 DER public key for the extension manifest's "key".
inline constexpr const char* kExtensionPublicKey =
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA1q2NFVoFDSzaDF80XLCb2HucCMcMHvZ2OXQ+/z0x3Le1Iy"
    "VW4GpHmDqfgOxI0dUG9T1g7AWFOJu1zPmfLovkDcJIp/Iwmn4fuV8uDMl6hRdGtPie/lqPdXjUCWYoWqxvwITiusdR"
    "xphmFiLrrsPQdJXJjIo/3u3+1wwNNo0+g90a/V841meYDDhc1BhW6kGOG6VPjKmddrt1e4TU4vmHPcFyJj+ABff7Cb"
    "/HwE79pEbQHHwMSlKZsKlswO81SW8KQv4lBZEdmclbTup5lEPkWY2fUl1MWrt9E9AHY06H77h2KWOtBWvljYhJiwJ2"
    "HDW7zlL5yx3ghQW73LK4gysh4QIDAQAB";

// The extension id that kExtensionPublicKey gives.
inline constexpr const char* kExtensionId = "bpnagdpllaoibhhmcbmeopklbjnadclm";

// The id Chromium gives an extension whose manifest "key" is `public_key_base64`. Throws
// std::invalid_argument when the text is not Base64.
std::string extension_id_from_public_key(std::string_view public_key_base64);

// The manifest text for the relay at `host_path` (absolute), allowing `extension_id` only.
// Throws std::invalid_argument for a relative path or an id that is not 32 letters a-p.
std::string native_host_manifest(const std::filesystem::path& host_path,
                                 std::string_view extension_id = kExtensionId);

// Writes the manifest into `user_data_dir`/NativeMessagingHosts (created when missing), replacing
// an earlier one whole. Returns the file's path. Throws std::invalid_argument as above, or
// orvanta::FileError when the file cannot be written.
std::filesystem::path write_native_host_manifest(const std::filesystem::path& user_data_dir,
                                                 const std::filesystem::path& host_path,
                                                 std::string_view extension_id = kExtensionId);

}  // namespace orvanta::relay
