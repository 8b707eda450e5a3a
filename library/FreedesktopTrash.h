#pragma once

#include <QString>

/// The freedesktop.org Trash: moves an item into the home trash ($XDG_DATA_HOME/Trash) when it
/// lies on the same file system, else into the top directory's .Trash/$uid or .Trash-$uid,
/// with the .trashinfo record that lets a file manager put it back.
///
/// Written here rather than through QFile::moveToTrash: Qt 6.4 answers success and moves the
/// item into the working directory when it cannot set up the home trash.
namespace freedesktop_trash {
/// Throws Error when no trash on the item's file system can take it; the item is untouched then.
void moveToTrash(const QString& path);
}
