#pragma once

#include "library/VMListing.h"
#include "runtime/VMRunState.h"
#include "runtime/engine/VirtualMachine.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class QAction;
class QTimer;
class QToolBar;
class RunnerSettingsSummary;
class RunnerStatusOverlay;
class ShutdownNotice;
class VMInstance;
class VMLibrary;
class VMRunner;
class VirtualMachineHostView;

/// What a runner window shows for a machine the library knows: its display, a toolbar with the
/// settings summary and the run-state buttons, a status panel while the guest is not on screen,
/// and the close guard. Starts the machine when it first appears if it is stopped. Reads the
/// runner without creating instances except to start one. Main thread only.
class VMRunnerContent : public QWidget {
    Q_OBJECT

public:
    /// `dismiss` closes the window.
    VMRunnerContent(VMLibrary& library, VMRunner& runner, VMListing listing,
                    std::function<void()> dismiss, QWidget* parent = nullptr);
    ~VMRunnerContent() override;

    const VMListing& listing() const { return m_listing; }
    /// The machine as the library knows it now (same bundle URL).
    void setListing(const VMListing& listing);

    /// Last measured width of the display area; 0 before the first measurement.
    double contentWidth() const { return m_contentWidth; }
    bool isConfirmingForceStop() const { return m_isConfirmingForceStop; }
    bool isConfirmingClose() const { return m_isConfirmingClose; }
    bool closeConfirmed() const { return m_closeConfirmed; }

    /// Asked whenever the user closes the window: a machine that is starting, running or
    /// stopping keeps the window open and asks whether to suspend it (while it runs) or force
    /// it off; one that is suspending closes the window once it is suspended.
    bool shouldClose();

    VirtualMachineHostView* hostView() const { return m_host; }
    ShutdownNotice* shutdownNotice() const { return m_notice; }

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::shared_ptr<VMInstance> existingInstance() const;
    void observeInstance();
    void render();
    void updateSummaryVisibility();
    void placeOverlay();
    void stateDidChange(const VMRunState& state);
    /// Asks, once per machine another program runs, whether its display is free.
    void checkDisplay(VMInstance& instance);
    void start();
    void shutDown();
    void suspend();
    void suspendFailed(const QString& message);
    void confirmForceStop();
    void confirmDiscardSavedState();
    void confirmClose();
    void toggleFullScreen();
    void followFullScreen();
    void revealToolbarAt(int y);

    VMLibrary& m_library;
    VMRunner& m_runner;
    VMListing m_listing;
    std::function<void()> m_dismiss;

    double m_contentWidth = 0;
    bool m_isConfirmingForceStop = false;
    bool m_isConfirmingDiscard = false;
    bool m_isConfirmingClose = false;
    bool m_closeConfirmed = false;
    bool m_closeWhenSuspended = false;
    /// Shut Down was chosen in the close question: the window goes once the guest is off.
    bool m_closeWhenStopped = false;

    bool m_didAppear = false;
    /// In full screen the toolbar floats over the guest, hidden until the pointer reaches the
    /// top edge.
    bool m_fullScreenChrome = false;
    QTimer* m_hideToolbar;
    bool m_didRender = false;
    VMRunState m_lastState;
    struct DisplayCheck {
        enum Answer { asking, free, inUse };
        QPointer<VirtualMachine> machine;
        Answer answer = asking;
    } m_displayCheck;
    std::weak_ptr<VMInstance> m_observed;
    QList<QMetaObject::Connection> m_instanceConnections;

    QToolBar* m_toolbar;
    RunnerSettingsSummary* m_summary;
    QAction* m_summaryAction;
    QAction* m_start;
    QAction* m_shutDown;
    QAction* m_suspend;
    QAction* m_forceStop;
    /// For a saved state that waits: one that does not resume keeps the machine from booting.
    QAction* m_discard;
    QAction* m_fullScreen;
    QWidget* m_displayArea;
    VirtualMachineHostView* m_host;
    RunnerStatusOverlay* m_overlay;
    ShutdownNotice* m_notice;
};
