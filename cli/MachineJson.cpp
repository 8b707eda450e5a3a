#include "MachineJson.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonValue>

namespace machine_json {
namespace {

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
                                                               : debugDescription(run.state)},
        {"runningIn", run.where.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(run.where)},
    };
}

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
    object.insert("installerExists",
                  m.installerMediaPath.has_value() && QFileInfo::exists(*m.installerMediaPath));
    object.insert("sharedFolder",
                  m.sharedFolder ? QJsonValue(QJsonObject{{"path", m.sharedFolder->path},
                                                          {"readOnly", m.sharedFolder->readOnly}})
                                 : QJsonValue(QJsonValue::Null));
    QJsonArray forwards;
    for (const PortForward& f : m.portForwards)
        forwards.append(QJsonObject{{"protocol", port_forward::protocolName(f.protocol)},
                                    {"hostPort", f.hostPort},
                                    {"guestPort", f.guestPort}});
    object.insert("portForwards", forwards);
    return object;
}

}  // namespace machine_json
