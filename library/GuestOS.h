#pragma once

#include <QString>

#include <array>
#include <optional>

/// The kind of guest; stored in Config.json by its raw text.
enum class GuestOS { linux, macOS };

namespace guest_os {
/// Every case, in the order views offer them (Linux first).
inline constexpr std::array<GuestOS, 2> allCases{GuestOS::linux, GuestOS::macOS};

/// Stored in files: do not rename.
QString rawValue(GuestOS os);
/// The case for a raw text; case-sensitive ("Linux" is none).
std::optional<GuestOS> fromRawValue(const QString& raw);
QString displayName(GuestOS os);
}  // namespace guest_os
