// The program's constant description: identity, version, the web view's
// security policy and the origins of its two schemes.
#pragma once

#include <string>
#include <string_view>

namespace ostrelid::app {

inline constexpr std::string_view kProductName = "Ostrelid";
inline constexpr std::string_view kVersion = "0.1.0";
// Names the data directory and the single-instance bus name.
inline constexpr std::string_view kIdentifier = "app.ostrelid.desktop";

// The page's origin and the command bridge's origin.
inline constexpr std::string_view kScheme = "ostrelid";
inline constexpr std::string_view kIpcScheme = "ostrelid-ipc";
inline constexpr std::string_view kOrigin = "ostrelid://localhost";
inline constexpr std::string_view kIpcOrigin = "ostrelid-ipc://localhost";

// security_policy is the policy sent with the index page: nothing may be
// connected to but the command bridge (not even the own origin), and the
// script bundle is named by its digest ('sha256-...').
std::string security_policy(std::string_view script_digest);

}  // namespace ostrelid::app
