#pragma once

#include "library/VMListing.h"
#include "runtime/VMRunState.h"

#include <QJsonObject>

/// The JSON shapes of `list --json` and `info --json`. Field names are a public interface
/// (documented in README.md): add fields, never rename or remove them.
namespace machine_json {
/// How a machine runs, in any process: its state and where it runs (empty when stopped).
struct Run {
    VMRunState state;
    QString where;
};
/// One element of `list --json`.
QJsonObject summary(const VMListing& listing, const Run& run);
/// A bundle whose settings can't be read, in `list --json` and `info --json`: its folder's
/// name, path, disk size and `damaged`, the reason.
QJsonObject damaged(const DamagedBundle& bundle);
/// `info --json`: the summary's fields and every setting and file of the machine.
QJsonObject details(const VMListing& listing, const Run& run);
/// One of a machine's forwards; `allowed`: this computer opens it (local_choices).
QJsonObject forward(const PortForward& forward, bool allowed);
}  // namespace machine_json
