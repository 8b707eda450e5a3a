#pragma once

#include "VMListing.h"

#include <QJsonObject>

/// The JSON shapes of `list --json` and `info --json`. Field names are a public interface
/// (documented in README.md): add fields, never rename or remove them.
namespace machine_json {
/// One element of `list --json`.
QJsonObject summary(const VMListing& listing, bool running);
/// `info --json`: the summary's fields and every setting and file of the machine.
QJsonObject details(const VMListing& listing, bool running);
}  // namespace machine_json
