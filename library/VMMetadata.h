#pragma once

#include "GuestAccess.h"
#include "GuestOS.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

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
    /// Optional: a machine that never shares a folder or forwards a port has neither key.
    std::optional<SharedFolder> sharedFolder;
    std::vector<PortForward> portForwards;

    friend bool operator==(const VMMetadata&, const VMMetadata&) = default;

    /// Pretty-printed JSON with sorted keys; no installerMediaPath, sharedFolder or
    /// portForwards key when it has no value.
    QByteArray encodeJSON() const;
    /// Strict decoding: every key but the three optional ones is required; unknown keys are
    /// ignored. Throws Error on malformed JSON, a missing key, a wrong type or an out-of-range
    /// number.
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
inline constexpr const char* sharedFolder = "sharedFolder";
inline constexpr const char* sharedFolderPath = "path";
inline constexpr const char* sharedFolderReadOnly = "readOnly";
inline constexpr const char* portForwards = "portForwards";
inline constexpr const char* forwardProtocol = "protocol";
inline constexpr const char* forwardHostPort = "hostPort";
inline constexpr const char* forwardGuestPort = "guestPort";
}  // namespace metadata_keys

/// One GB in the user interface.
inline constexpr uint64_t bytesPerGB = uint64_t{1} << 30;
