/*
 * Stops a machine run by another process, using the record that process publishes and the monitor
 * socket named in it. The step lambda runs once when the loop starts and again at each change of
 * the records, and decides whether to wait, send the command or finish. Success is told by the
 * record's disappearance, not by the reply to the command. An interruption ends only the waiting.
 */
#include "CtlCommand.h"
#include "CtlContext.h"
#include "TerminalText.h"
#include "runtime/BundleLock.h"
#include "runtime/MachineRecords.h"
#include "runtime/SignalPipe.h"
#include "runtime/qemu/RemoteVirtualMachine.h"

#include <QEventLoop>

namespace {

void declareStop(QCommandLineParser& parser) {
    parser.addPositionalArgument(QStringLiteral("NAME"), QStringLiteral("The machine."));
    parser.addOption(
        {QStringLiteral("force"),
         QStringLiteral("Power the machine off at once instead of asking the guest.")});
}

/// Stops a machine whichever Halvern process runs it, and waits until it has stopped.
int runStop(CtlContext& c) {
    const auto listing = c.machineArgument();
    if (!listing) return exitFailure;
    const QString name = terminalText(listing->metadata.name);
    const QString path = listing->bundle.path();
    const bool force = c.parser.isSet(QStringLiteral("force"));

    MachineRecords records;
    records.follow();
    // Without a record there is no socket to reach. A locked bundle then means a program that
    // publishes none is using it, which is a failure; an unlocked one means the machine is already
    // off, which is success.
    if (!records.record(path)) {
        if (BundleLock::isLocked(listing->bundle.url)) {
            return c.fail(
                QStringLiteral("“%1” is running in a program that can't be asked to stop it.")
                    .arg(name));
        }
        c.out << QStringLiteral("“%1” isn't running.").arg(name) << Qt::endl;
        return 0;
    }

    QEventLoop loop;
    bool sent = false;
    const auto step = [&] {
        const std::optional<MachineRecord> record = records.record(path);
        if (!record) {
            // The process that ran it may have suspended it meanwhile: that is no shutdown.
            if (listing->bundle.hasSavedState()) {
                c.err << QStringLiteral(
                             "“%1” was suspended instead of shut down; starting it "
                             "resumes where it left off.")
                             .arg(name)
                      << Qt::endl;
                // A failure code, because the shutdown that was asked for did not happen.
                loop.exit(exitFailure);
                return;
            }
            c.out << QStringLiteral("“%1” has stopped.").arg(name) << Qt::endl;
            loop.exit(0);
            return;
        }
        // A machine still starting has no control socket yet: it is sent once there is one.
        if (sent || record->monitorSocketPath.isEmpty()) return;
        if (!force && record->state == VMRunState::paused()) {
            c.err << QStringLiteral("“%1” is paused and can't hear the power button; use --force.")
                         .arg(name)
                  << Qt::endl;
            loop.exit(exitFailure);
            return;
        }
        // Other states, such as starting, wait for the next change of the record. With --force
        // neither state check applies, because quit needs nothing from the guest.
        if (!force && record->state != VMRunState::running() &&
            record->state != VMRunState::stopping())
            return;
        // Set before sending: the records may change again before the reply, and that step must
        // not send a second command.
        sent = true;
        if (!force) {
            c.err << QStringLiteral("Asking “%1” in %2 to shut down; Ctrl+C stops waiting.")
                         .arg(name, record->whereItRuns())
                  << Qt::endl;
        }
        // system_powerdown presses the virtual power button, which the guest may ignore, so the
        // wait has no limit; quit ends QEMU at once.
        sendMonitorCommand(record->monitorSocketPath,
                           force ? QStringLiteral("quit") : QStringLiteral("system_powerdown"),
                           [&](const QString& error, const QJsonValue&) {
                               if (error.isEmpty()) return;  // the record's removal ends the wait
                               c.err << error << Qt::endl;
                               loop.exit(exitFailure);
                           });
    };
    QObject::connect(&records, &MachineRecords::changed, &loop, step);

    SignalPipe interruptions;
    // The signal's number is ignored, so each one gives up the wait. A command already sent is not
    // taken back.
    QObject::connect(&interruptions, &SignalPipe::received, &loop, [&] {
        c.err << QStringLiteral("Stopped waiting; “%1” may still be running.").arg(name)
              << Qt::endl;
        loop.exit(exitFailure);
    });
    // The first step runs inside the loop, because a loop.exit() before exec() would be lost. It
    // also catches a record that changed between the check above and the connection.
    QMetaObject::invokeMethod(&loop, step, Qt::QueuedConnection);
    return loop.exec();
}

}  // namespace

const CtlCommand stopCommand{
    "stop", "NAME [--force]",
    "Shuts down a machine whichever Halvern program runs it (--force powers it off "
    "at once) and waits until it has stopped.",
    declareStop, runStop};
