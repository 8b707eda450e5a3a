#include "TestMachines.h"

#include <QDir>
#include <QUrl>

namespace test_machines {

VMMetadata linuxMetadata(const QString& name, std::optional<QString> installerPath,
                         bool needsInstall) {
    VMMetadata metadata;
    metadata.name = name;
    metadata.guestOS = GuestOS::linux;
    metadata.cpuCount = 1;
    metadata.memorySizeInBytes = uint64_t{256} << 20;
    metadata.displayWidthInPixels = 1280;
    metadata.displayHeightInPixels = 720;
    metadata.pixelsPerInch = 80;
    metadata.needsInstall = needsInstall;
    metadata.installerMediaPath = std::move(installerPath);
    metadata.dynamicResolution = false;
    return metadata;
}

VMListing makeMachine(const QString& folder, const VMMetadata& metadata, uint64_t diskSize) {
    const VMBundle bundle{
        QUrl::fromLocalFile(QDir(folder).filePath(metadata.name + "." + VMBundle::extension))};
    bundle.createDirectory();
    bundle.createDiskImage(diskSize);
    bundle.writeMetadata(metadata);
    return VMListing{bundle, metadata};
}

}  // namespace test_machines
