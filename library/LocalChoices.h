#pragma once

#include "GuestAccess.h"
#include "VMListing.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <optional>
#include <vector>

/// What the user chose on this computer for each machine: its shared folder, its installer
/// and the port forwards it may open. A bundle comes from anywhere and its Config.json could
/// name any host file, folder or port, so the file alone never reaches beyond the bundle:
/// each of these counts only once chosen here for that bundle (a sheet, Choose…, halvernctl).
///
/// Records belong to the bundle folder itself (device, inode and birth time), not to its
/// path: a rename keeps them, while a copied or downloaded bundle, or a new one where a
/// deleted one was, starts with none. They are kept outside every bundle, in
/// $XDG_DATA_HOME/halvern/, as digests that name no path. Every function that records
/// something throws Error when the record cannot be written.
namespace local_choices {

QString storePath();

/// The folder of a bundle as the records know it; none when nothing is there.
std::optional<QByteArray> machineKey(const QUrl& bundleURL);

/// A read-only share also counts when the same folder was chosen writable.
bool allowsSharedFolder(const QUrl& bundleURL, const SharedFolder& folder);
bool allowsInstaller(const QUrl& bundleURL, const QString& path);
bool allowsForward(const QUrl& bundleURL, const PortForward& forward);
/// Those of `forwards` that may be opened, in their order.
std::vector<PortForward> allowedForwards(const QUrl& bundleURL,
                                         const std::vector<PortForward>& forwards);

void chooseSharedFolder(const QUrl& bundleURL, const SharedFolder& folder);
void chooseInstaller(const QUrl& bundleURL, const QString& path);
void allowForwards(const QUrl& bundleURL, const std::vector<PortForward>& forwards);

/// Drops every record of the machine whose key is given (read before its folder went).
void forget(const QByteArray& machineKey);
/// Gives the bundle at `toBundleURL` the choices of the one at `fromBundleURL`: a duplicate
/// made here is the user's own as much as its original.
void carry(const QUrl& fromBundleURL, const QUrl& toBundleURL);

/// Shares chosen before choices followed the folder were recorded by the bundle's path: each
/// is taken over for the machine at that path now, once, and the old records are removed.
/// Failures leave the old records for the next attempt; nothing is thrown.
void adoptPathRecords(const QList<VMListing>& machines);

}  // namespace local_choices
