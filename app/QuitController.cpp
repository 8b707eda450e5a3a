#include "QuitController.h"

#include "VMActions.h"
#include "VMInstance.h"
#include "VMRunner.h"
#include "common/ConfirmationDialog.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QThread>

namespace {

// Machines another program runs are that program's to stop.
bool isLive(const VMInstance& instance)
{
    return instance.state().isActive() && instance.runsElsewhere().isEmpty();
}

// After forcing, a machine that still has not ended is not waited for beyond this.
constexpr std::chrono::seconds giveUpAfterForcing{15};

}  // namespace

QuitController::QuitController(VMRunner& runner, QObject* parent)
    : QObject(parent)
    , m_runner(runner)
{
    m_forceTimer.setSingleShot(true);
    m_giveUpTimer.setSingleShot(true);
    connect(&m_forceTimer, &QTimer::timeout, this, [this] {
        m_phase = Phase::forced;
        m_giveUpTimer.start(giveUpAfterForcing);
        evaluate();
    });
    connect(&m_giveUpTimer, &QTimer::timeout, this, &QuitController::finish);
}

int QuitController::liveMachineCount() const
{
    int count = 0;
    for (const auto& instance : m_runner.instances()) {
        if (isLive(*instance))
            ++count;
    }
    return count;
}

void QuitController::requestQuit(QWidget* parent)
{
    if (m_quitting || m_question)
        return;
    if (liveMachineCount() == 0) {
        m_quitting = true;
        finish();
        return;
    }
    // Machines already on their way down (Shut Down pressed, a window's Force Stop, a suspend)
    // are waited for without asking again.
    QList<const VMInstance*> inUse;
    for (const auto& instance : m_runner.instances()) {
        if (isLive(*instance) && instance->state() != VMRunState::stopping()
            && instance->state() != VMRunState::suspending())
            inUse << instance.get();
    }
    if (inUse.isEmpty()) {
        stopAllThenQuit();
        return;
    }
    const QString title =
        inUse.size() == 1
            ? tr("Quit while %1 is running?")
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
        {{tr("Suspend"), QStringLiteral("suspendButton"), confirmation::Role::normal,
          [self = QPointer(this)] {
              if (self)
                  self->suspendAllThenQuit();
          }},
         {tr("Shut Down"), QStringLiteral("confirmButton"), confirmation::Role::destructive,
          [self = QPointer(this)] {
              if (self)
                  self->stopAllThenQuit();
          }}},
        0, [self = QPointer(this)] {
            if (self && !self->m_quitting)
                emit self->cancelled();
        });
}

void QuitController::stopAllThenQuit()
{
    begin(Phase::polite);
}

void QuitController::suspendAllThenQuit()
{
    begin(Phase::suspending);
}

void QuitController::begin(Phase phase)
{
    if (m_phase != Phase::asking)
        return;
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
    if (phase == Phase::polite)
        m_forceTimer.start(m_shutdownTimeout);
    evaluate();
}

void QuitController::cancelQuit()
{
    m_forceTimer.stop();
    m_giveUpTimer.stop();
    disconnect(&m_runner, &VMRunner::instancesChanged, this, nullptr);
    for (const auto& connection : m_connections)
        disconnect(connection);
    m_connections.clear();
    m_phase = Phase::asking;
    m_quitting = false;
    emit cancelled();
}

void QuitController::observeInstances()
{
    for (const auto& connection : m_connections)
        disconnect(connection);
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

void QuitController::evaluate()
{
    if (m_phase == Phase::asking)
        return;
    bool anyLive = false;
    for (const auto& instance : m_runner.instances()) {
        if (!isLive(*instance))
            continue;
        anyLive = true;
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
        } else if (offered.testFlag(VMAction::forceStop)) {
            instance->forceStop();
        }
        // A machine the engine cannot stop yet (still starting) is dealt with once it can.
    }
    if (!anyLive)
        finish();
}

void QuitController::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    m_forceTimer.stop();
    m_giveUpTimer.stop();
    for (const auto& connection : m_connections)
        disconnect(connection);
    m_connections.clear();
    emit readyToQuit();
}

void QuitController::stopAllNow(std::chrono::milliseconds timeout)
{
    if (liveMachineCount() == 0)
        return;
    const QDeadlineTimer deadline(timeout);
    while (liveMachineCount() > 0 && !deadline.hasExpired()) {
        for (const auto& instance : m_runner.instances()) {
            if (isLive(*instance))
                instance->forceStop();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(20);
    }
}
