#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>

class QMessageBox;
class QWidget;
class VMInstance;
class VMRunner;

/// Quitting while machines run: asks first, then suspends every machine (the default answer)
/// or asks every guest to shut down and forces off those still running after a grace period,
/// and lets the application end only once no engine machine is left, so no QEMU process
/// outlives it. A machine that can't be suspended cancels the quit: it runs on, and its window
/// says why.
class QuitController : public QObject {
    Q_OBJECT

public:
    explicit QuitController(VMRunner& runner, QObject* parent = nullptr);
    /// Takes its open windows along: their buttons call back into it.
    ~QuitController() override;

    /// How long guests get to shut down before they are forced off.
    void setShutdownTimeout(std::chrono::milliseconds timeout) { m_shutdownTimeout = timeout; }
    std::chrono::milliseconds shutdownTimeout() const { return m_shutdownTimeout; }

    /// Machines whose engine machine has not ended, or whose run state is in use.
    int liveMachineCount() const;
    bool isQuitting() const { return m_quitting; }

    /// Quit as the user asked: at once when nothing runs, otherwise after a confirmation
    /// attached to parent (none: a dialog of its own). Cancelling emits cancelled().
    void requestQuit(QWidget* parent);
    /// Stops every machine without asking, then emits readyToQuit(). Meanwhile a window says
    /// which machines it waits for, with a button that forces them off at once.
    void stopAllThenQuit();
    /// Suspends every running machine without asking, then emits readyToQuit().
    void suspendAllThenQuit();
    /// The window that says what the quit waits for; null when it waits for nothing.
    QDialog* waitingWindow() const { return m_waiting; }
    /// Last resort when the event loop is about to end anyway: forces every machine off and
    /// waits for them, at most timeout.
    void stopAllNow(std::chrono::milliseconds timeout);

signals:
    /// Every machine has ended; the application may quit now.
    void readyToQuit();
    void cancelled();

private:
    enum class Phase { asking, suspending, polite, forced };
    void begin(Phase phase);
    void cancelQuit();
    void evaluate();
    void observeInstances();
    void finish();
    void forceNow();
    void showWaiting(const QList<const VMInstance*>& live);

    VMRunner& m_runner;
    std::chrono::milliseconds m_shutdownTimeout{std::chrono::seconds(20)};
    bool m_quitting = false;
    bool m_finished = false;
    Phase m_phase = Phase::asking;
    QTimer m_forceTimer;
    QTimer m_giveUpTimer;
    QPointer<QMessageBox> m_question;
    QPointer<QWidget> m_parent;
    QPointer<QDialog> m_waiting;
    QList<QMetaObject::Connection> m_connections;
    QList<const VMInstance*> m_askedToStop;
    QList<const VMInstance*> m_askedToSuspend;
};
