#pragma once

#include <QString>

#include <sys/types.h>

/// QEMU's 9p export (security_model=mapped-xattr) shows the guest the owner it set on a file,
/// kept in the file's extended attributes, and this computer's owner where none is kept. The
/// shared folder itself was made on this computer, so the guest sees it owned by this user's
/// uid with its mode (often 755): the guest's own user could not create anything in it without
/// a chown first. The guest's first user is 1000:1000 on every major distribution.
namespace shared_folder_owner {

constexpr uid_t guestUser = 1000;
constexpr gid_t guestGroup = 1000;

/// Makes the guest see the folder at `path` owned by its first user, unless the guest has
/// given it an owner of its own already. Only QEMU reads these attributes; the owner and mode
/// this computer sees stay as they are. Best effort: where the file system keeps no extended
/// attributes, the guest's writes fail there anyway.
void giveToGuestUser(const QString& path);

}  // namespace shared_folder_owner
