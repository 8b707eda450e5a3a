/*
 * Creates small Linux machine bundles on disk and runs qemu-io against their disks.
 * linuxMetadata() supplies settings that makeMachine() writes into a new bundle, while qemuIo()
 * turns a disk and its backing layers into one nested JSON description, so a command passes
 * through the whole chain.
 */
#include "TestMachines.h"

#include "library/LocalChoices.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QUrl>

namespace test_machines {

namespace {

QString formatName(DiskImageFormat format) {
    return format == DiskImageFormat::raw ? QStringLiteral("raw") : QStringLiteral("qcow2");
}

QJsonObject node(const QUrl& url, DiskImageFormat format) {
    return QJsonObject{{"driver", formatName(format)},
                       {"file", QJsonObject{{"driver", "file"}, {"filename", url.toLocalFile()}}}};
}

/// The machine's current disk as the guest sees it, every layer named explicitly.
QString imageSpec(const DiskImageAttachment& disk) {
    QJsonValue below = QJsonValue::Null;
    // Builds from the deepest layer outwards, so the list must run from the layer just below the
    // top to the base. With backing {A, B}, B gets a null backing, A wraps B, and the top wraps A.
    for (auto it = disk.backing.rbegin(); it != disk.backing.rend(); ++it) {
        QJsonObject layer = node(it->url, it->format);
        // Raw images have no backing option. The explicit null on the lowest qcow2 layer stops
        // QEMU from following a backing file named in the image's header.
        if (it->format == DiskImageFormat::qcow2) layer.insert("backing", below);
        below = layer;
    }
    QJsonObject top = node(disk.url, disk.format);
    if (disk.format == DiskImageFormat::qcow2) top.insert("backing", below);
    return "json:" + QString::fromUtf8(QJsonDocument(top).toJson(QJsonDocument::Compact));
}

}  // namespace

bool qemuIo(const DiskImageAttachment& disk, const QString& command) {
    QProcess io;
    io.start("qemu-io", {"-c", command, imageSpec(disk)});
    io.waitForFinished(60000);
    // The output is searched as well, so a command that prints "failed" counts as failed even with
    // exit code 0.
    return io.exitStatus() == QProcess::NormalExit && io.exitCode() == 0 &&
           !io.readAllStandardOutput().contains("failed");
}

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
    // The directory comes first because the disk image and metadata are written into it.
    bundle.createDirectory();
    bundle.createDiskImage(diskSize);
    bundle.writeMetadata(metadata);
    // As the New VM sheet makes a machine: its installer chosen on this computer.
    if (metadata.installerMediaPath)
        local_choices::chooseInstaller(bundle.url, *metadata.installerMediaPath);
    return VMListing{bundle, metadata};
}

}  // namespace test_machines
