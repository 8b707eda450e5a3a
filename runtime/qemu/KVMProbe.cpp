#include "KVMProbe.h"

#include "ChildProcess.h"
#include "QemuCommandLine.h"
#include "library/Error.h"
#include "library/SafeFile.h"
#include "runtime/RuntimeDirectory.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

namespace {

constexpr auto kVerdictFile = "kvm-verdict";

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

bool complainsOfKVM(const QByteArray& said) {
    return said.contains("KVM internal error") || said.contains("failed to initialize kvm") ||
           said.contains("failed to initialize KVM");
}

/// The next line from QEMU's monitor holding `key`; empty when none comes in time or QEMU ends.
QByteArray awaitLine(QProcess& emulator, QByteArray& pending, const char* key,
                     const QDeadlineTimer& deadline) {
    for (;;) {
        if (const qsizetype end = pending.indexOf('\n'); end >= 0) {
            const QByteArray line = pending.left(end);
            pending.remove(0, end + 1);
            if (line.contains(key)) return line;
            continue;
        }
        if (deadline.hasExpired() || emulator.state() != QProcess::Running) return {};
        emulator.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
        pending += emulator.readAllStandardOutput();
    }
}

/// The guest's run state as the monitor reports it ("running", "internal-error", …).
QString runState(QProcess& emulator, QByteArray& pending, const QDeadlineTimer& deadline) {
    emulator.write("{\"execute\":\"query-status\"}\n");
    const QByteArray reply = awaitLine(emulator, pending, "\"return\"", deadline);
    return QJsonDocument::fromJson(reply)
        .object()
        .value(QStringLiteral("return"))
        .toObject()
        .value(QStringLiteral("status"))
        .toString();
}

/// The emulator with the firmware alone, no disk and no display, running for `watch` once its
/// monitor is up: KVM's failure shows as the guest's "internal-error" state.
bool probe(const KVMProbe& probe) {
    QProcess emulator;
    emulator.setProcessChannelMode(QProcess::SeparateChannels);
    child_process::endWithOwner(
        emulator, {}, probe.heldLock >= 0 ? std::vector{probe.heldLock} : std::vector<int>{});
    emulator.start(
        probe.program,
        {QStringLiteral("-nodefaults"), QStringLiteral("-no-user-config"),
         QStringLiteral("-machine"), probe.machineType + QStringLiteral(",accel=kvm"),
         QStringLiteral("-cpu"), QStringLiteral("host"), QStringLiteral("-m"), QStringLiteral("64"),
         QStringLiteral("-display"), QStringLiteral("none"), QStringLiteral("-monitor"),
         QStringLiteral("none"), QStringLiteral("-serial"), QStringLiteral("none"),
         QStringLiteral("-qmp"), QStringLiteral("stdio"), QStringLiteral("-drive"),
         QStringLiteral("if=pflash,format=raw,unit=0,readonly=on,file=") +
             optionValue(probe.firmwarePath)});
    // Not started: the start of the machine itself says why; KVM is not to blame.
    if (!emulator.waitForStarted(5000)) return true;
    bool works = true;
    QByteArray pending;
    // A loaded machine can take seconds to bring QEMU up; the guest runs from then on.
    const QDeadlineTimer upBy(std::chrono::seconds(20));
    if (!awaitLine(emulator, pending, "\"QMP\"", upBy).isEmpty()) {
        emulator.write("{\"execute\":\"qmp_capabilities\"}\n");
        if (!awaitLine(emulator, pending, "\"return\"", upBy).isEmpty()) {
            // KVM fails at the firmware's first instructions: looked at until `watch` is over.
            const QDeadlineTimer watched(probe.watch);
            for (;;) {
                const QString state = runState(emulator, pending, upBy);
                if (state == QStringLiteral("internal-error")) {
                    works = false;
                    break;
                }
                if (state.isEmpty() || watched.hasExpired()) break;
                emulator.waitForFinished(50);
            }
        }
    }
    emulator.kill();
    emulator.waitForFinished(5000);
    return works && !complainsOfKVM(emulator.readAllStandardError());
}

}  // namespace

std::optional<bool> KVMProbe::keptVerdict() const {
    try {
        const QByteArray key = verdictKey(*this);
        const QByteArray kept =
            safe_file::read(RuntimeDirectory::basePath(), QString::fromLatin1(kVerdictFile), 4096);
        if (kept == key + " works\n") return true;
        if (kept == key + " fails\n") return false;
    } catch (const Error&) {
        // None kept yet, or no private folder.
    }
    return std::nullopt;
}

bool KVMProbe::runsFirmware() const {
    if (const auto kept = keptVerdict()) return *kept;
    const QByteArray key = verdictKey(*this);
    QString folder;
    try {
        folder = RuntimeDirectory::basePath();
    } catch (const Error&) {
        // No private folder: the verdict holds for this start alone.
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
