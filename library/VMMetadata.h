#pragma once

#include "GuestOS.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

/// A machine's settings: the content of Config.json.
struct VMMetadata {
    QString name;
    GuestOS guestOS = GuestOS::linux;
    int64_t cpuCount = 0;
    uint64_t memorySizeInBytes = 0;
    int64_t displayWidthInPixels = 0;
    int64_t displayHeightInPixels = 0;
    int64_t pixelsPerInch = 0;
    bool needsInstall = false;
    std::optional<QString> installerMediaPath;
    bool dynamicResolution = false;

    friend bool operator==(const VMMetadata&, const VMMetadata&) = default;

    /// Pretty-printed JSON with sorted keys; no installerMediaPath key when it has no value.
    QByteArray encodeJSON() const;
    /// Strict decoding: every key but installerMediaPath is required; throws Error on
    /// malformed JSON, a missing key, a wrong type or an out-of-range number.
    static VMMetadata decodeJSON(const QByteArray& data);
};

/// Stored in files: do not rename.
namespace metadata_keys {
inline constexpr const char* name = "name";
inline constexpr const char* guestOS = "guestOS";
inline constexpr const char* cpuCount = "cpuCount";
inline constexpr const char* memorySizeInBytes = "memorySizeInBytes";
inline constexpr const char* displayWidthInPixels = "displayWidthInPixels";
inline constexpr const char* displayHeightInPixels = "displayHeightInPixels";
inline constexpr const char* pixelsPerInch = "pixelsPerInch";
inline constexpr const char* needsInstall = "needsInstall";
inline constexpr const char* installerMediaPath = "installerMediaPath";
inline constexpr const char* dynamicResolution = "dynamicResolution";
}  // namespace metadata_keys

/// One GB in the user interface.
inline constexpr uint64_t bytesPerGB = uint64_t{1} << 30;
