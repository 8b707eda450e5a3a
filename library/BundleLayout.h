#pragma once

#include <QString>

/// Stored in files: do not rename. Only machines with snapshots have this folder in their
/// bundle: the disk's later layers and each snapshot's firmware settings and Config.json.
inline const QString snapshotsFolderName = QStringLiteral("Snapshots");
