/*
 * Maps each guest kind to its stored text and its display text, which are kept apart.
 */
#include "GuestOS.h"

namespace guest_os {

QString rawValue(GuestOS os) {
    switch (os) {
        case GuestOS::linux:
            return QStringLiteral("linux");
        case GuestOS::macOS:
            return QStringLiteral("macOS");
    }
    return {};
}

std::optional<GuestOS> fromRawValue(const QString& raw) {
    // Searches with rawValue(), so the texts exist once; a new case is found only if allCases
    // lists it.
    for (GuestOS os : allCases) {
        if (rawValue(os) == raw) return os;
    }
    return std::nullopt;
}

QString displayName(GuestOS os) {
    switch (os) {
        case GuestOS::linux:
            return QStringLiteral("Linux");
        case GuestOS::macOS:
            return QStringLiteral("macOS");
    }
    return {};
}

}  // namespace guest_os
