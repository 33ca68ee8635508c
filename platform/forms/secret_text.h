#pragma once
// Passwords in settings files are stored protected for the current user:
// AES-256-GCM with a random key kept in a per-user key file (mode 0600) outside
// the data folder. A protected value is "enc1:" followed by base64 of
// nonce | cipher text | tag, so it fits a text value; anything without the
// prefix is an older plain value and is taken as it is.
#include <optional>
#include <string>
#include <string_view>

namespace platform::forms {

inline constexpr std::string_view kSecretPrefix = "enc1:";

// The key file: ConfigFolder() + "brenvoy/secret.key".
std::string SecretKeyFilePath();

bool IsProtectedSecret(std::string_view stored);

// Protects `plain`; creates the key file on first use. nullopt (with `error`
// set) when no key can be had; the caller must then not store the value.
std::optional<std::string> ProtectSecret(std::string_view plain, std::string* error = nullptr);

// The plain text of a stored value: protected values are decrypted, plain ones
// returned unchanged. nullopt when a protected value cannot be decrypted (other
// key, damaged text).
std::optional<std::string> UnprotectSecret(std::string_view stored);

}  // namespace platform::forms
