#pragma once

#include "Error.h"

#include <QString>

/// The freedesktop.org Trash: moves an item into the home trash ($XDG_DATA_HOME/Trash) when it
/// lies on the same file system, else into the top directory's .Trash/$uid or .Trash-$uid,
/// with the .trashinfo record that lets a file manager put it back.
///
/// Written here rather than through QFile::moveToTrash: Qt 6.4 answers success and moves the
/// item into the working directory when it cannot set up the home trash.
namespace freedesktop_trash {

/// The kind of Error thrown when the item's volume has no Trash that can be used (none can be
/// set up there); deleting for good is the only way left then. Any other failure (the item is
/// gone, permission, a full disk) is an Error::fileSystem that keeps the system's reason.
inline const QString errorDomain = QStringLiteral("Halvern.Trash");
constexpr int unavailableCode = 1;

/// Throws Error when the item cannot be moved into a trash; the item is untouched then.
void moveToTrash(const QString& path);

/// The error says the volume has no usable Trash.
bool isTrashUnavailable(const Error& error);

}  // namespace freedesktop_trash
