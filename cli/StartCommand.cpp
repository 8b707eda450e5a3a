/*
 * Implements start, suspend and discard-state. start runs the machine inside this process: it
 * connects handlers for state changes, failed suspensions and signals, starts the instance and
 * then stays in an event loop until the machine stops, is suspended or fails. The handlers share a
 * count of signals and two flags, through which a request made too early is repeated at a later
 * state change. suspend sends a request to the process that runs the machine, while discard-state
 * removes the saved state from the bundle itself.
 */
#include "CtlCommand.h"
#include "CtlContext.h"
#include "TerminalText.h"
#include "runtime/MachineControl.h"
#include "runtime/SignalPipe.h"
#include "runtime/VMActions.h"
#include "runtime/VMRunner.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QRegularExpression>

#include <csignal>

namespace {

const QString suspendOnSignalOption = QStringLiteral("suspend-on-signal");
// A machine with many gigabytes of memory on a slow disk takes a while to save.
constexpr std::chrono::minutes suspendTimeout{10};

QString describe(const VMRunState& state) {
    return state.kind() == VMRunState::Kind::failed ? QStringLiteral("failed: ") + state.message()
                                                    : storedName(state.kind());
}

/// The name as a shell reads it back: quoted unless it is one plain word.
QString shellWord(const QString& text) {
    // An empty name doesn't match, since the pattern wants at least one character, and so becomes
    // '' instead of vanishing from the command.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9._+:/=-]+$"));
    if (plain.match(text).hasMatch()) return text;
    // A quote can't be escaped inside single quotes, so each one closes the string, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    return QLatin1Char('\'') + QString(text).replace(QLatin1Char('\''), QStringLiteral("'\\''")) +
           QLatin1Char('\'');
}

void declareMachine(QCommandLineParser& parser) {
    parser.addPositionalArgument(QStringLiteral("NAME"), QStringLiteral("The machine."));
}

void declareStart(QCommandLineParser& parser) {
    declareMachine(parser);
    parser.addOption({suspendOnSignalOption,
                      QStringLiteral("Ctrl+C (or SIGTERM, SIGHUP) suspends the machine instead of "
                                     "shutting it down; a second one forces it off.")});
}

/// Runs the machine headless until it stops or is suspended (a suspended one resumes): the
/// first Ctrl+C asks the guest to shut down (or suspends it, with --suspend-on-signal), the
/// next one (or SIGTERM, SIGHUP without that option) forces it off.
int runStart(CtlContext& c) {
    const auto listing = c.machineArgument();
    if (!listing) return exitFailure;
    const bool suspendOnSignal = c.parser.isSet(suspendOnSignalOption);

    VMRunner runner(c.engine, &c.library());
    const std::shared_ptr<VMInstance> instance = runner.instance(*listing);
    // The loop is also the context object of the connections below. Being declared after runner
    // and instance, it is destroyed before them, which cuts the connections, so the handlers can't
    // run on dead local variables while those two are torn down.
    QEventLoop loop;
    int interrupts = 0;
    // These flags remember what a signal asked for. The signal handler makes its request at once
    // as well, but a machine that is still starting may not be able to act on it.
    bool forceWhenRunning = false;
    bool suspendWhenRunning = false;

    const auto print = [&](const VMRunState& state) {
        c.out << QDateTime::currentDateTime().toString(Qt::ISODate) << ' ' << describe(state)
              << Qt::endl;
    };
    QObject::connect(instance.get(), &VMInstance::stateChanged, &loop, [&] {
        const VMRunState state = instance->state();
        print(state);
        // An interruption that came before the machine could hear it is acted on now.
        const VMActions offered = actionsOffered(state);
        // The strongest request comes first: once force is wanted and offered, neither a
        // suspension nor a shutdown is asked for. Each request waits for a state that offers its
        // action.
        if (forceWhenRunning && offered.testFlag(VMAction::forceStop))
            instance->forceStop();
        else if (suspendWhenRunning && offered.testFlag(VMAction::suspend))
            instance->suspend();
        else if (interrupts > 0 && offered.testFlag(VMAction::shutDown))
            instance->requestStop();
        switch (state.kind()) {
            case VMRunState::Kind::stopped:
                loop.exit(0);
                break;
            case VMRunState::Kind::suspended:
                loop.exit(0);
                break;
            case VMRunState::Kind::failed:
                c.err << state.message() << Qt::endl;
                // A state that does not resume keeps the machine from booting until it goes.
                if (instance->hasSavedState()) {
                    // The name is quoted for the shell first and then escaped for the terminal, so
                    // the printed command can normally be copied as it stands.
                    c.err << QStringLiteral(
                                 "“halvernctl discard-state %1” discards the saved "
                                 "state; the machine then boots afresh.")
                                 .arg(terminalText(shellWord(listing->metadata.name)))
                          << Qt::endl;
                }
                loop.exit(exitFailure);
                break;
            default:
                break;
        }
    });
    QObject::connect(instance.get(), &VMInstance::suspendFailed, &loop,
                     [&](const QString& message) {
                         // Without this, the next state that offers suspending would start the
                         // failed suspension again.
                         suspendWhenRunning = false;
                         c.err << message << Qt::endl;
                     });

    SignalPipe interruptions;
    QObject::connect(&interruptions, &SignalPipe::received, &loop, [&](int signalNumber) {
        ++interrupts;
        // With the option, the first signal suspends whichever signal it is; the second falls
        // through to the force branch because interrupts is then 2.
        if (suspendOnSignal && interrupts == 1) {
            suspendWhenRunning = true;
            c.err << "Suspending the machine; press Ctrl+C again to force it off." << Qt::endl;
            instance->suspend();
            return;
        }
        // Without the option, a first Ctrl+C asks the guest politely, while a first SIGTERM or
        // SIGHUP forces the machine off at once.
        const bool force = interrupts > 1 || signalNumber != SIGINT;
        if (force) {
            forceWhenRunning = true;
            c.err << "Forcing the machine off." << Qt::endl;
            instance->forceStop();
        } else {
            c.err << "Asking the guest to shut down; press Ctrl+C again to force it off."
                  << Qt::endl;
            instance->requestStop();
        }
    });

    if (instance->state().kind() == VMRunState::Kind::suspended)
        c.err << "Resuming the suspended machine." << Qt::endl;
    // The handlers are connected before this call, so state changes and signals during the start
    // are already heard.
    instance->start();
    // A failure inside start would come before the loop runs, and an exit requested then has no
    // effect on a later exec, which would wait for a change that never comes.
    if (instance->state().kind() == VMRunState::Kind::failed) return exitFailure;
    // The result is the code given to loop.exit: 0 after a stop or a suspension, exitFailure after
    // a failure.
    return loop.exec();
}

/// Asks whichever Halvern process runs the machine to save its state and end it.
int runSuspend(CtlContext& c) {
    const auto listing = c.machineArgument();
    if (!listing) return exitFailure;
    const QString name = terminalText(listing->metadata.name);
    const VMRunState state = c.runState(*listing);
    // The suspended state is tested first so that its own message wins over the general one for a
    // machine that isn't running.
    if (state.kind() == VMRunState::Kind::suspended)
        return c.fail(QStringLiteral("“%1” is already suspended.").arg(name));
    if (!state.isActive()) return c.fail(QStringLiteral("“%1” isn't running.").arg(name));
    // Starting and stopping machines are left to finish; a second suspend waits for the first.
    if (!actionsOffered(state).testFlag(VMAction::suspend) &&
        state.kind() != VMRunState::Kind::suspending)
        return c.fail(QStringLiteral("“%1” can be suspended only while it is running.").arg(name));
    // An error sentence means failure or no confirmation; the success message is printed only when
    // none came back.
    if (const auto error = machine_control::requestSuspend(listing->bundle.url, suspendTimeout))
        return c.fail(*error);
    c.out << QStringLiteral("“%1” is suspended; “halvernctl start” resumes it.").arg(name)
          << Qt::endl;
    return 0;
}

int runDiscardState(CtlContext& c) {
    const auto listing = c.machineArgument();
    if (!listing) return exitFailure;
    const VMRunState state = c.runState(*listing);
    // The refusal is asked for only when the machine is active. An inactive one without a saved
    // state goes on to the next check, where having nothing to discard counts as success and
    // returns 0.
    if (state.isActive() && c.refuseUnlessOffered(*listing, VMAction::discardSavedState))
        return exitFailure;
    const QString name = terminalText(listing->metadata.name);
    if (!actionsOffered(state).testFlag(VMAction::discardSavedState)) {
        c.out << QStringLiteral("“%1” has no saved state.").arg(name) << Qt::endl;
        return 0;
    }
    try {
        // Removal can throw an Error, so the confirmation comes after the try block and is reached
        // only if nothing was thrown.
        listing->bundle.removeSavedState();
    } catch (const Error& error) {
        return c.fail(error.localizedDescription());
    }
    c.out << QStringLiteral("The saved state of “%1” was discarded; it boots afresh next time.")
                 .arg(name)
          << Qt::endl;
    return 0;
}

}  // namespace

const CtlCommand startCommand{
    "start", "NAME [--suspend-on-signal]",
    "Runs the machine without a window until it stops, resuming it if it is "
    "suspended (Ctrl+C shuts it down, a second Ctrl+C forces it off).",
    declareStart, runStart};
const CtlCommand suspendCommand{
    "suspend", "NAME",
    "Saves a running machine's whole state into its bundle and ends it; "
    "start resumes it.",
    declareMachine, runSuspend};
const CtlCommand discardStateCommand{
    "discard-state", "NAME",
    "Discards a suspended machine's saved state: it boots afresh next "
    "time.",
    declareMachine, runDiscardState};
