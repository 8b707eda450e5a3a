#pragma once

#include <sys/stat.h>

#include <cstdint>

/// What tells a file apart from the one read before: its identity, size and times. Saves
/// replace files (a new inode) and any write moves ctime, so a file whose stamp is the one it
/// had when it was read still says what it said then; that holds once the stamp has settled.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;

    static FileStamp of(const struct stat& info) {
        return {std::uint64_t(info.st_dev), std::uint64_t(info.st_ino), std::int64_t(info.st_size),
                nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
    }

    /// Whether a read at `nowNs` (the real-time clock) can stand for the file at later looks.
    /// File times are as coarse as the file system keeps them (a clock tick on ext4, two
    /// seconds on FAT): a write soon after a read can leave them where they were, so a stamp
    /// younger than that says nothing.
    bool hasSettledBy(std::int64_t nowNs) const {
        constexpr std::int64_t settleNs = 3'000'000'000;
        return modifiedNs < nowNs - settleNs && changedNs < nowNs - settleNs;
    }

    friend bool operator==(const FileStamp&, const FileStamp&) = default;

private:
    static std::int64_t nanoseconds(const timespec& time) {
        return std::int64_t(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
    }
};
