#pragma once

#include "GuestAccess.h"

#include <QUrl>

/// The folders this user chose to share, per machine. A bundle comes from anywhere and its
/// Config.json could name any host folder, so the file alone never opens a folder to a guest:
/// a share counts only when it was chosen in Halvern (the Edit sheet, `halvernctl edit
/// --share`) for the bundle at that path. Kept outside every bundle, in
/// $XDG_DATA_HOME/halvern/, as digests that name no path.
namespace shared_folder_approval {

QString storePath();
/// A read-only share also counts when the same folder was chosen writable.
bool isApproved(const QUrl& bundleURL, const SharedFolder& folder);
/// Throws Error when the record cannot be written.
void approve(const QUrl& bundleURL, const SharedFolder& folder);

}  // namespace shared_folder_approval
