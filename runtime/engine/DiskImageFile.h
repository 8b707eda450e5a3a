#pragma once

#include <QUrl>

/// Opens the file the way a disk attachment will use it (read-only or read-write, never
/// creating it) and closes it again; throws Error with the system's reason when it cannot.
void checkDiskImageOpenable(const QUrl& url, bool readOnly);
