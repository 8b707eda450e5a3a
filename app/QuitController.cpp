/*
 * Takes the application from a quit request to readyToQuit, dealing first with the live machines
 * it runs itself. requestQuit() asks the user if needed, then begin() enters the suspending or the
 * polite phase; polite turns to forced by timer or button. From there evaluate() runs on changes
 * of machine state or of the instance list: it sends the requests now possible, then updates the
 * waiting dialog or, with no live machine left, calls finish(). A failed suspend leads through
 * cancelQuit() back to asking. stopAllNow() stands apart as a blocking last resort that uses none
 * of the phases.
 */
#include "QuitController.h"

#include "runtime/VMActions.h"
#include "runtime/VMInstance.h"
#include "runtime/VMRunner.h"
#include "ui/common/ConfirmationDialog.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QEventLoop>
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

namespace {

// Machines another program runs are that program's to stop.
bool isLive(const VMInstance& instance) {
    return instance.state().isActive() && instance.runsElsewhere().isEmpty();
}

// After forcing, a machine that still has not ended is not waited for beyond this.
constexpr std::chrono::seconds giveUpAfterForcing{15};

}  // namespace

// The first timer ends the polite phase, the second the forced one. The second leads to finish()
// even with machines still live, so one that never ends cannot hold up quitting for good.
QuitController::QuitController(VMRunner& runner, QObject* parent)
    : QObject(parent), m_runner(runner) {
    m_forceTimer.setSingleShot(true);
    m_giveUpTimer.setSingleShot(true);
    connect(&m_forceTimer, &QTimer::timeout, this, &QuitController::forceNow);
    connect(&m_giveUpTimer, &QTimer::timeout, this, &QuitController::finish);
}

QuitController::~QuitController() {
    delete m_question.data();
    delete m_waiting.data();
}

int QuitController::liveMachineCount() const {
    int count = 0;
    for (const auto& instance : m_runner.instances()) {
        if (isLive(*instance)) ++count;
    }
    return count;
}

void QuitController::requestQuit(QWidget* parent) {
    // A request made while the question is open or a quit is under way is dropped, so pressing
    // Ctrl+Q again neither stacks dialogs nor restarts the deadline.
    if (m_quitting || m_question) return;
    m_parent = parent;
    if (liveMachineCount() == 0) {
        m_quitting = true;
        finish();
        return;
    }
    // Machines already on their way down (Shut Down pressed, a window's Force Stop, a suspend)
    // are waited for without asking again.
    QList<const VMInstance*> inUse;
    for (const auto& instance : m_runner.instances()) {
        if (isLive(*instance) && instance->state() != VMRunState::stopping() &&
            instance->state() != VMRunState::suspending())
            inUse << instance.get();
    }
    // Live machines exist, but all are already going down. The polite phase still sets its
    // deadline, so a shutdown that hangs does not block the quit.
    if (inUse.isEmpty()) {
        stopAllThenQuit();
        return;
    }
    const QString title =
        inUse.size() == 1 ? tr("Quit while %1 is running?")
                                .arg(confirmation::quoted(inUse.front()->listing().metadata.name))
                          : tr("Quit while %1 virtual machines are running?").arg(inUse.size());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(m_shutdownTimeout);
    m_question = confirmation::choose(
        parent, QStringLiteral("confirmQuitDialog"), title,
        tr("Suspend saves each virtual machine\u2019s whole state: it goes on where it was when "
           "you run it again. Shut Down asks each guest to shut down and forces off any that is "
           "still running after %1 seconds; unsaved work in a guest may be lost.")
            .arg(seconds.count()),
        // The dialog belongs to its parent window and may outlive this controller.
        {{tr("Suspend"), QStringLiteral("suspendButton"),
          [self = QPointer(this)] {
              if (self) self->suspendAllThenQuit();
          }},
         {tr("Shut Down"), QStringLiteral("confirmButton"),
          [self = QPointer(this)] {
              if (self) self->stopAllThenQuit();
          },
          confirmation::Role::destructive}},
        0, [self = QPointer(this)] {
            // begin() sets m_quitting, so once a button has started the quit this reports no
            // cancellation.
            if (self && !self->m_quitting) emit self->cancelled();
        });
}

void QuitController::stopAllThenQuit() { begin(Phase::polite); }

void QuitController::suspendAllThenQuit() { begin(Phase::suspending); }

void QuitController::begin(Phase phase) {
    // One quit at a time: the phase leaves asking here and returns to it only in cancelQuit(). It
    // must be set before observeInstances(), which listens for failed saves only while suspending.
    if (m_phase != Phase::asking) return;
    m_quitting = true;
    m_finished = false;
    m_phase = phase;
    m_askedToStop.clear();
    m_askedToSuspend.clear();
    connect(&m_runner, &VMRunner::instancesChanged, this, [this] {
        observeInstances();
        evaluate();
    });
    observeInstances();
    // Saving a large memory takes as long as it takes; only shutting down has a deadline.
    if (phase == Phase::polite) m_forceTimer.start(m_shutdownTimeout);
    // The first pass is made by hand: it sends the first requests, and if the machines ended while
    // the question was open, it finishes at once.
    evaluate();
}

// Undoes begin() so that requestQuit() works again. The instancesChanged connection has to go too,
// or the next begin() would add a second one. Suspends already asked of other machines are not
// called back.
void QuitController::cancelQuit() {
    if (m_waiting) m_waiting->close();
    m_forceTimer.stop();
    m_giveUpTimer.stop();
    disconnect(&m_runner, &VMRunner::instancesChanged, this, nullptr);
    for (const auto& connection : m_connections) disconnect(connection);
    m_connections.clear();
    m_phase = Phase::asking;
    m_quitting = false;
    emit cancelled();
}

// Rebuilds the whole set, so a machine that has just appeared is followed and one that was there
// before is not connected twice.
void QuitController::observeInstances() {
    for (const auto& connection : m_connections) disconnect(connection);
    m_connections.clear();
    for (const auto& instance : m_runner.instances()) {
        // Queued: the instance finishes its own bookkeeping before we act on the change.
        m_connections << connect(instance.get(), &VMInstance::stateChanged, this,
                                 &QuitController::evaluate, Qt::QueuedConnection);
        // A failed save keeps its machine running: the user decides again.
        if (m_phase == Phase::suspending)
            m_connections << connect(instance.get(), &VMInstance::suspendFailed, this,
                                     &QuitController::cancelQuit, Qt::QueuedConnection);
    }
}

void QuitController::forceNow() {
    // The deadline and the button both lead here, and whichever comes second finds the phase
    // changed. While suspending, this has no effect.
    if (m_phase != Phase::polite) return;
    m_forceTimer.stop();
    m_phase = Phase::forced;
    m_giveUpTimer.start(giveUpAfterForcing);
    evaluate();
}

// Judges the current states anew on each call; the two lists keep a machine from being asked
// twice. In the polite phase, with A running and B not yet offering shutDown, A gets requestStop()
// now and B on a later call. The forced phase keeps no list and repeats forceStop() while it is
// offered.
void QuitController::evaluate() {
    // Queued calls already posted are still delivered after cancelQuit() disconnects; they end
    // here.
    if (m_phase == Phase::asking) return;
    QList<const VMInstance*> live;
    for (const auto& instance : m_runner.instances()) {
        if (!isLive(*instance)) continue;
        live << instance.get();
        const VMActions offered = actionsOffered(instance->state());
        if (m_phase == Phase::suspending) {
            if (offered.testFlag(VMAction::suspend) && !m_askedToSuspend.contains(instance.get())) {
                m_askedToSuspend << instance.get();
                instance->suspend();
            }
        } else if (m_phase == Phase::polite) {
            if (offered.testFlag(VMAction::shutDown) && !m_askedToStop.contains(instance.get())) {
                m_askedToStop << instance.get();
                instance->requestStop();
            }
        } else if (offered.testFlag(VMAction::forceStop) &&
                   instance->state().kind() != VMRunState::Kind::suspending) {
            // A save under way is let finish: forcing it off would lose the state just kept.
            instance->forceStop();
        }
        // A machine the engine cannot stop yet (still starting) is dealt with once it can.
    }
    if (live.isEmpty())
        finish();
    else
        showWaiting(live);
}

// live must not be empty, as its first entry names the machine in the title. The dialog is built
// once and refreshed on later calls through its widgets' object names, so those must match the
// lookups below.
void QuitController::showWaiting(const QList<const VMInstance*>& live) {
    // Quitting can take a while; without a word, it looks as if the application hung.
    if (!m_waiting) {
        m_waiting = new QDialog(m_parent);
        m_waiting->setObjectName(QStringLiteral("quitWaitingDialog"));
        m_waiting->setAttribute(Qt::WA_DeleteOnClose);
        m_waiting->setWindowTitle(tr("Quitting Halvern"));
        m_waiting->setMinimumWidth(420);
        auto* title = new QLabel(m_waiting);
        title->setObjectName(QStringLiteral("waitingTitle"));
        title->setTextFormat(Qt::PlainText);
        QFont bold = title->font();
        bold.setBold(true);
        title->setFont(bold);
        auto* machines = new QLabel(m_waiting);
        machines->setObjectName(QStringLiteral("waitingMachines"));
        machines->setTextFormat(Qt::PlainText);
        machines->setWordWrap(true);
        auto* force = new QPushButton(tr("Force Stop Now"), m_waiting);
        force->setObjectName(QStringLiteral("forceStopNowButton"));
        force->setAutoDefault(false);
        connect(force, &QPushButton::clicked, this, &QuitController::forceNow);
        auto* layout = new QVBoxLayout(m_waiting);
        layout->addWidget(title);
        layout->addWidget(machines);
        layout->addWidget(force, 0, Qt::AlignRight);
        m_waiting->show();
    }
    const bool forced = m_phase == Phase::forced;
    const bool suspending = m_phase == Phase::suspending;
    const QString one = confirmation::quoted(live.front()->listing().metadata.name);
    m_waiting->findChild<QLabel*>(QStringLiteral("waitingTitle"))
        ->setText(live.size() == 1
                      ? (suspending ? tr("Suspending %1…")
                         : forced   ? tr("Powering off %1…")
                                    : tr("Waiting for %1 to shut down…"))
                            .arg(one)
                      : (suspending ? tr("Suspending %1 virtual machines…")
                         : forced   ? tr("Powering off %1 virtual machines…")
                                    : tr("Waiting for %1 virtual machines to shut down…"))
                            .arg(live.size()));
    QStringList lines;
    for (const VMInstance* instance : live) {
        // An instance with no virtual machine yet counts as starting. Order matters: in the forced
        // phase, a machine still starting or saving is described as such, not as being forced off.
        const auto& machine = instance->virtualMachine();
        const bool starting = !machine || machine->state() == VirtualMachine::State::starting;
        const bool saving = instance->state().kind() == VMRunState::Kind::suspending;
        const QString doing = starting ? tr("still starting")
                              : saving ? tr("saving its state")
                              : forced ? tr("being forced off")
                                       : tr("asked to shut down");
        lines << tr("%1 \u2014 %2")
                     .arg(confirmation::quoted(instance->listing().metadata.name), doing);
    }
    // A save takes as long as the memory needs; forcing the machine off would lose its state.
    m_waiting->findChild<QPushButton*>(QStringLiteral("forceStopNowButton"))
        ->setVisible(!suspending);
    if (!forced && !suspending) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(m_shutdownTimeout);
        lines << tr("Any still running after %1 seconds is forced off.").arg(seconds.count());
    }
    m_waiting->findChild<QLabel*>(QStringLiteral("waitingMachines"))
        ->setText(lines.join(QLatin1Char('\n')));
    m_waiting->findChild<QPushButton*>(QStringLiteral("forceStopNowButton"))->setEnabled(!forced);
}

// Reached from requestQuit(), evaluate() and the give-up timer; m_finished keeps readyToQuit to
// one emission until begin() clears it.
void QuitController::finish() {
    if (m_finished) return;
    m_finished = true;
    if (m_waiting) m_waiting->close();
    m_forceTimer.stop();
    m_giveUpTimer.stop();
    for (const auto& connection : m_connections) disconnect(connection);
    m_connections.clear();
    emit readyToQuit();
}

// Blocks until no live machine is left or the time is up, forcing again on each round without
// looking at the actions offered. With a zero timeout the deadline has already passed and nothing
// is forced.
void QuitController::stopAllNow(std::chrono::milliseconds timeout) {
    if (liveMachineCount() == 0) return;
    const QDeadlineTimer deadline(timeout);
    while (liveMachineCount() > 0 && !deadline.hasExpired()) {
        for (const auto& instance : m_runner.instances()) {
            if (isLive(*instance)) instance->forceStop();
        }
        // This loop keeps control, so changes that arrive through the event loop would wait unless
        // it is run by hand. The call returns early when nothing is pending; the sleep then keeps
        // the loop from spinning.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(20);
    }
}
