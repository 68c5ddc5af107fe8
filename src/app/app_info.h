// Build-time identity of the application.
#pragma once

namespace vantorel {

inline constexpr const char* kAppIdentifier = "com.vantorel.app";
inline constexpr const char* kAppName = "Vantorel";
const char* app_version();

}  // namespace vantorel
