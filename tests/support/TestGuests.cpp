/*
 * Builds small GRUB boot images on demand and hands out their paths. Each image function composes
 * a grub.cfg text and passes it, with a fixed file name, to a cache that calls buildGrubISO only
 * when that file is not yet in the process's temporary folder. A failed build throws, so a test
 * asks unavailableReason first and skips if it gets a text.
 */
#include "TestGuests.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <stdexcept>

namespace test_guests {

namespace {

QTemporaryDir& guestDirectory() {
    // Made at the first call and deleted with its contents at process exit, so the paths handed
    // out hold until then.
    static QTemporaryDir directory(QDir::tempPath() + "/halvern-test-guests-XXXXXX");
    return directory;
}

/// Built once per process, on first use.
QString cachedISO(const QString& name, const QString& configuration) {
    static QMutex mutex;
    // Held through the build, so a second thread waits for the finished file instead of finding it
    // half written. The name alone is the key: another configuration under a name already built is
    // ignored.
    const QMutexLocker lock(&mutex);
    const QString path = guestDirectory().filePath(name);
    if (!QFile::exists(path)) buildGrubISO(configuration, path);
    return path;
}

}  // namespace

std::optional<QString> unavailableReason() {
    for (const char* tool : {"grub-mkrescue", "xorriso", "mformat", "qemu-system-x86_64"}) {
        if (QStandardPaths::findExecutable(tool).isEmpty()) {
            return QStringLiteral("%1 is not installed (scripts/install-deps.sh installs it)")
                .arg(tool);
        }
    }
    if (!QDir("/usr/lib/grub/x86_64-efi").exists()) {
        return QStringLiteral("grub-efi-amd64-bin is not installed");
    }
    return std::nullopt;
}

void buildGrubISO(const QString& grubConfiguration, const QString& outputPath) {
    QTemporaryDir root;
    if (!root.isValid() || !QDir(root.path()).mkpath("boot/grub")) {
        throw std::runtime_error("cannot make a folder for the ISO's files");
    }
    QFile configuration(root.filePath("boot/grub/grub.cfg"));
    if (!configuration.open(QIODevice::WriteOnly) ||
        configuration.write(grubConfiguration.toUtf8()) < 0) {
        throw std::runtime_error("cannot write grub.cfg");
    }
    // Closing flushes the buffered text to disk; grub-mkrescue, a separate process, could
    // otherwise read an empty file.
    configuration.close();

    QProcess mkrescue;
    mkrescue.setProcessChannelMode(QProcess::MergedChannels);
    mkrescue.start("grub-mkrescue", {"-o", outputPath, root.path()});
    if (!mkrescue.waitForFinished(120000) || mkrescue.exitStatus() != QProcess::NormalExit ||
        mkrescue.exitCode() != 0 || !QFile::exists(outputPath)) {
        throw std::runtime_error("grub-mkrescue failed: " + mkrescue.readAll().toStdString());
    }
}

QString haltingISO() { return cachedISO("halting.iso", QStringLiteral("set timeout=0\nhalt\n")); }

QString rebootingISO() {
    return cachedISO("rebooting.iso", QStringLiteral("set timeout=0\nreboot\n"));
}

QString menuISO() {
    QString configuration = QStringLiteral("set timeout=-1\nset default=0\n");
    const char* actions[] = {"halt", "halt", "reboot"};
    // Pairs each entry text with the action at the same index, so the third entry reboots while
    // the first two halt.
    for (int i = 0; i < 3; ++i) {
        configuration += QStringLiteral("menuentry \"%1\" {\n  %2\n}\n")
                             .arg(QString::fromLatin1(menuEntries[i]), actions[i]);
    }
    return cachedISO("menu.iso", configuration);
}

}  // namespace test_guests
