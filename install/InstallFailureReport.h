#pragma once

#include "library/Error.h"

#include <QString>
#include <QStringList>

/// How a failed installation is told: the diagnostic report on standard output and the
/// sentence the user sees.
///
/// An Error's user info, as the report renders it, holds its userInfo() entries plus
/// "localizedDescription" and, when the error has a cause, "underlyingError" (the cause's
/// domain and code): the cause counts as the user info's underlying error. The system's own
/// failures (VMError) appear under the domain "Halvern.VMError" with their kind's number as the
/// code: 1 missing bundle file, 2 configuration invalid, 3 disk creation failed, 4 installer
/// media missing, 5 unsupported hardware model.
namespace install_failure {

/// The user info rendered on one line, keys in order: {"key": value, …}.
QString renderUserInfo(const Error& error);
/// Two lines, or four when the error has an underlying error (one level only), without line
/// feeds.
QStringList reportLines(const Error& error);
/// Writes reportLines, each ended by a line feed, to standard output and flushes it.
void reportFailure(const Error& error);
/// The description, followed by the underlying error's in parentheses when there is one.
QString failureMessage(const Error& error);

}  // namespace install_failure
