#include "KVMProbe.h"

#include "RuntimeDirectory.h"
#include "library/Error.h"
#include "library/SafeFile.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

namespace {

constexpr auto kVerdictFile = "kvm-verdict";

QString optionValue(QString value) { return value.replace(',', ",,"); }

/// What the verdict holds for: this boot, this emulator build, this firmware file.
QByteArray verdictKey(const KVMProbe& probe) {
    QFile bootID(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    QByteArray boot = bootID.open(QIODevice::ReadOnly) ? bootID.readAll().trimmed() : QByteArray();
    const QFileInfo program(probe.program);
    const QFileInfo firmware(probe.firmwarePath);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const QString& part : {QString::fromLatin1(boot), program.absoluteFilePath(),
                                QString::number(program.lastModified().toMSecsSinceEpoch()),
                                probe.machineType, firmware.absoluteFilePath(),
                                QString::number(firmware.lastModified().toMSecsSinceEpoch())})
        hash.addData(part.toUtf8() + '\n');
    return hash.result().toHex();
}

/// The emulator with the firmware alone, no disk and no display, watched for KVM's complaint.
bool probe(const KVMProbe& probe) {
    QProcess emulator;
    emulator.setProcessChannelMode(QProcess::SeparateChannels);
    emulator.setStandardInputFile(QProcess::nullDevice());
    emulator.start(probe.program,
                   {QStringLiteral("-nodefaults"), QStringLiteral("-no-user-config"),
                    QStringLiteral("-machine"), probe.machineType + QStringLiteral(",accel=kvm"),
                    QStringLiteral("-cpu"), QStringLiteral("host"), QStringLiteral("-m"),
                    QStringLiteral("64"), QStringLiteral("-display"), QStringLiteral("none"),
                    QStringLiteral("-monitor"), QStringLiteral("none"), QStringLiteral("-serial"),
                    QStringLiteral("none"), QStringLiteral("-drive"),
                    QStringLiteral("if=pflash,format=raw,unit=0,readonly=on,file=") +
                        optionValue(probe.firmwarePath)});
    // Not started: the start of the machine itself says why; KVM is not to blame.
    if (!emulator.waitForStarted(5000)) return true;
    emulator.setReadChannel(QProcess::StandardError);
    QByteArray said;
    bool failed = false;
    const QDeadlineTimer deadline(probe.watch);
    while (!deadline.hasExpired() && emulator.state() == QProcess::Running) {
        emulator.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
        said += emulator.readAllStandardError();
        if (said.contains("KVM internal error") || said.contains("failed to initialize kvm") ||
            said.contains("failed to initialize KVM")) {
            failed = true;
            break;
        }
    }
    emulator.kill();
    emulator.waitForFinished(5000);
    said += emulator.readAllStandardError();
    return !failed && !said.contains("KVM internal error") &&
           !said.contains("failed to initialize kvm") && !said.contains("failed to initialize KVM");
}

}  // namespace

bool KVMProbe::runsFirmware() const {
    const QByteArray key = verdictKey(*this);
    QString folder;
    try {
        folder = RuntimeDirectory::basePath();
        const QByteArray kept = safe_file::read(folder, QString::fromLatin1(kVerdictFile), 4096);
        if (kept == key + " works\n") return true;
        if (kept == key + " fails\n") return false;
    } catch (const Error&) {
        // No verdict kept (none yet, or no private folder): look again.
    }
    const bool works = probe(*this);
    if (!folder.isEmpty()) {
        try {
            safe_file::write(folder, QString::fromLatin1(kVerdictFile),
                             key + (works ? " works\n" : " fails\n"));
        } catch (const Error&) {
            // Kept or not, the verdict holds for this start; the next one looks again.
        }
    }
    return works;
}
