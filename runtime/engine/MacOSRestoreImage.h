#pragma once

#include "Platform.h"

#include <QUrl>

#include <cstdint>
#include <optional>

/// What a macOS version needs from the machine that runs it.
struct MacOSConfigurationRequirements {
    MacHardwareModel hardwareModel;
    int64_t minimumSupportedCPUCount = 0;
    uint64_t minimumSupportedMemorySize = 0;

    friend bool operator==(const MacOSConfigurationRequirements&,
                           const MacOSConfigurationRequirements&) = default;
};

/// A loaded IPSW restore image (Engine::loadRestoreImage).
struct MacOSRestoreImage {
    QUrl url;
    /// The richest configuration this host can run from the image; none when the host can run
    /// none of them.
    std::optional<MacOSConfigurationRequirements> mostFeaturefulSupportedConfiguration;

    friend bool operator==(const MacOSRestoreImage&, const MacOSRestoreImage&) = default;
};
