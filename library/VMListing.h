#pragma once

#include "VMBundle.h"
#include "VMMetadata.h"

#include <QString>

#include <cstdint>

/// A folder as the file system tells it apart from every other (device and inode): a rename
/// keeps it, so a listing read before a folder moved can find the folder again.
struct FolderIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    bool isKnown() const { return inode != 0; }
    friend bool operator==(const FolderIdentity&, const FolderIdentity&) = default;
};

/// One machine as the library knows it; identified by bundle.url.
struct VMListing {
    VMBundle bundle;
    VMMetadata metadata;
    /// The bundle folder's identity when the library read it; unknown for a listing made by
    /// hand. It says where the listing came from, not what it says, so equality leaves it out.
    FolderIdentity folder{};

    friend bool operator==(const VMListing& a, const VMListing& b) {
        return a.bundle == b.bundle && a.metadata == b.metadata;
    }
};

/// A bundle folder whose settings can't be read. It is no machine (it never runs and is never
/// edited) but it is listed, so that a user sees why and can still remove it.
struct DamagedBundle {
    VMBundle bundle;
    /// Why the settings were refused: the Error's sentence.
    QString reason;

    friend bool operator==(const DamagedBundle&, const DamagedBundle&) = default;
};
