#pragma once

#include "FileStamp.h"

#include <QString>

/// The saved states this computer wrote. Resuming a state hands it to the emulator's incoming
/// migration, which trusts whatever it reads: a crafted state runs its author's code. A state
/// that arrived in a bundle from elsewhere must never get that far, so each state Halvern
/// writes is recorded, once it is complete and in its final place, by its file's stamp
/// (device, inode, size and times). A copy, a download or any write since has another stamp.
/// Kept outside every bundle, in $XDG_DATA_HOME/halvern/, as digests that name no path.
namespace saved_state_records {

QString storePath();

/// Records the state open as `fd` as this computer's. Throws Error when the record cannot be
/// written.
void record(int fd);
/// Whether the state open as `fd` was recorded and is unchanged since.
bool isRecorded(int fd);
/// The recorded state once stamped `before` is the one open as `fd` now (another name made
/// or removed for it by Halvern moves its change time). Throws Error when the record cannot be
/// written.
void carryOver(const FileStamp& before, int fd);
/// Drops the record of a state that is going away. Throws Error when the record cannot be
/// written.
void forget(const FileStamp& stamp);

}  // namespace saved_state_records
