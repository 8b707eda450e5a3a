/*
 * Builds the JSON objects that the inspecting commands print. The details of a machine start from
 * its summary and add to it, so a field put into summary shows up in both list and info. Forwards
 * have one shape, used inside details and by the forward command's own list. An absent value is
 * written as null and its key is kept, so readers find the same keys for each machine.
 */
#include "MachineJson.h"

#include "library/LocalChoices.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonValue>

namespace machine_json {
namespace {

// Null means the size is unknown, which differs from a size of 0. The cast to a signed 64-bit
// integer is there because QJsonValue has no unsigned 64-bit form.
QJsonValue size(std::optional<uint64_t> bytes) {
    return bytes ? QJsonValue(qint64(*bytes)) : QJsonValue(QJsonValue::Null);
}

}  // namespace

QJsonObject summary(const VMListing& listing, const Run& run) {
    const VMMetadata& m = listing.metadata;
    return QJsonObject{
        {"name", m.name},
        {"bundlePath", listing.bundle.path()},
        {"guestOS", guest_os::rawValue(m.guestOS)},
        {"cpuCount", qint64(m.cpuCount)},
        {"memorySizeInBytes", qint64(m.memorySizeInBytes)},
        {"diskLogicalSize", size(listing.bundle.diskLogicalSize())},
        {"needsInstall", m.needsInstall},
        {"running", run.state.isActive()},
        {"suspended", run.state.kind() == VMRunState::Kind::suspended},
        {"state", run.state.kind() == VMRunState::Kind::failed ? QStringLiteral("stopped")
                                                               : storedName(run.state.kind())},
        {"runningIn", run.where.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(run.where)},
    };
}

// Uses the folder's name in place of the machine's and leaves out the fields that would need
// readable settings, such as cpuCount.
QJsonObject damaged(const DamagedBundle& bundle) {
    return QJsonObject{
        {"name", QFileInfo(bundle.bundle.path()).fileName()},
        {"bundlePath", bundle.bundle.path()},
        {"diskLogicalSize", size(bundle.bundle.diskLogicalSize())},
        {"damaged", bundle.reason},
    };
}

QJsonObject details(const VMListing& listing, const Run& run) {
    const VMMetadata& m = listing.metadata;
    QJsonObject object = summary(listing, run);
    object.insert("configPath", listing.bundle.configURL().toLocalFile());
    object.insert("diskPath", listing.bundle.diskURL().toLocalFile());
    object.insert("diskAllocatedSize", size(listing.bundle.diskAllocatedSize()));
    object.insert("displayWidthInPixels", qint64(m.displayWidthInPixels));
    object.insert("displayHeightInPixels", qint64(m.displayHeightInPixels));
    object.insert("pixelsPerInch", qint64(m.pixelsPerInch));
    object.insert("dynamicResolution", m.dynamicResolution);
    object.insert("installerMediaPath", m.installerMediaPath ? QJsonValue(*m.installerMediaPath)
                                                             : QJsonValue(QJsonValue::Null));
    // False both when no path is set and when the file is gone; installerMediaPath tells the two
    // apart.
    object.insert("installerExists",
                  m.installerMediaPath.has_value() && QFileInfo::exists(*m.installerMediaPath));
    const QUrl& url = listing.bundle.url;
    object.insert("installerChosenHere",
                  m.installerMediaPath.has_value() &&
                      local_choices::allowsInstaller(url, *m.installerMediaPath));
    // Either null or a nested object. The question whether it was chosen here is asked only when
    // there is a folder to pass on.
    object.insert("sharedFolder",
                  m.sharedFolder
                      ? QJsonValue(QJsonObject{{"path", m.sharedFolder->path},
                                               {"readOnly", m.sharedFolder->readOnly},
                                               {"chosenHere", local_choices::allowsSharedFolder(
                                                                  url, *m.sharedFolder)}})
                      : QJsonValue(QJsonValue::Null));
    // Asked once for the whole list, then searched for each forward. The output keeps the order
    // and number of m.portForwards, allowed or not, which runInfo relies on when it reads the
    // array by index.
    const std::vector<PortForward> allowed = local_choices::allowedForwards(url, m.portForwards);
    QJsonArray forwards;
    for (const PortForward& f : m.portForwards)
        forwards.append(forward(f, std::find(allowed.begin(), allowed.end(), f) != allowed.end()));
    object.insert("portForwards", forwards);
    return object;
}

QJsonObject forward(const PortForward& forward, bool allowed) {
    return QJsonObject{{"protocol", port_forward::protocolName(forward.protocol)},
                       {"hostPort", forward.hostPort},
                       {"guestPort", forward.guestPort},
                       {"allowed", allowed}};
}

}  // namespace machine_json
