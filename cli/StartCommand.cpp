#include "CtlCommand.h"
#include "CtlContext.h"
#include "SignalPipe.h"
#include "VMActions.h"
#include "VMRunner.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>

#include <csignal>

namespace {

QString describe(const VMRunState& state) {
    return state.kind() == VMRunState::Kind::failed ? QStringLiteral("failed: ") + state.message()
                                                    : debugDescription(state);
}

void declareStart(QCommandLineParser& parser) {
    parser.addPositionalArgument(QStringLiteral("NAME"), QStringLiteral("The machine."));
}

/// Runs the machine headless until it stops: the first Ctrl+C asks the guest to shut down,
/// the next one (or SIGTERM, SIGHUP) forces it off.
int runStart(CtlContext& c) {
    const auto listing = c.machineArgument();
    if (!listing) return exitFailure;

    VMRunner runner(c.engine, &c.library());
    const std::shared_ptr<VMInstance> instance = runner.instance(*listing);
    QEventLoop loop;
    int interrupts = 0;
    bool forceWhenRunning = false;

    const auto print = [&](const VMRunState& state) {
        c.out << QDateTime::currentDateTime().toString(Qt::ISODate) << ' ' << describe(state) << Qt::endl;
    };
    QObject::connect(instance.get(), &VMInstance::stateChanged, &loop, [&] {
        const VMRunState state = instance->state();
        print(state);
        // An interruption that came before the machine could hear it is acted on now.
        const VMActions offered = actionsOffered(state);
        if (forceWhenRunning && offered.testFlag(VMAction::forceStop)) instance->forceStop();
        else if (interrupts > 0 && offered.testFlag(VMAction::shutDown)) instance->requestStop();
        switch (state.kind()) {
            case VMRunState::Kind::stopped:
                loop.exit(0);
                break;
            case VMRunState::Kind::failed:
                c.err << state.message() << Qt::endl;
                loop.exit(exitFailure);
                break;
            default:
                break;
        }
    });

    SignalPipe interruptions;
    QObject::connect(&interruptions, &SignalPipe::received, &loop, [&](int signalNumber) {
        const bool force = signalNumber != SIGINT || ++interrupts > 1;
        if (force) {
            forceWhenRunning = true;
            c.err << "Forcing the machine off." << Qt::endl;
            instance->forceStop();
        } else {
            c.err << "Asking the guest to shut down; press Ctrl+C again to force it off." << Qt::endl;
            instance->requestStop();
        }
    });

    instance->start();
    if (instance->state().kind() == VMRunState::Kind::failed) return exitFailure;
    return loop.exec();
}

}  // namespace

const CtlCommand startCommand{"start", "NAME",
                              "Runs the machine without a window until it stops (Ctrl+C shuts it down, "
                              "a second Ctrl+C forces it off).",
                              declareStart, runStart};
