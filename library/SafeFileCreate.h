#pragma once

#include "SafeFile.h"

namespace safe_file {

/// Creates a new, empty regular file for reading and writing in a folder that is not a link;
/// an existing name of any kind is an error. Throws Error.
FileDescriptor create(const QString& folder, const QString& fileName);

}  // namespace safe_file
