/*
 * Runs the inside of a machine's window: a toolbar, the guest's display, and two panels floating
 * over it. Signals from the runner and from the machine's instance lead to render(), which works
 * out the current state and pushes it to the display host, buttons and panels, then passes real
 * state changes to stateDidChange(). Closing is a conversation: shouldClose() either lets the
 * window go or asks the user, and flags set by the answer make a later state change dismiss it.
 * The first showing also starts a stopped or suspended machine. Full screen takes the toolbar out
 * of the layout and reveals it by pointer position.
 */
#include "VMRunnerContent.h"

#include "RunnerSettingsSummary.h"
#include "RunnerStatusOverlay.h"
#include "ShutdownNotice.h"
#include "common/ConfirmationDialog.h"
#include "common/Palette.h"
#include "common/Symbols.h"
#include "display/VirtualMachineHostView.h"
#include "display/VirtualMachineView.h"
#include "library/VMLibrary.h"
#include "runtime/VMActions.h"
#include "runtime/VMInstance.h"
#include "runtime/VMRunner.h"

#include <QAction>
#include <QEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QSizePolicy>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// The settings summary needs this much room; narrower display areas hide it.
constexpr double kSummaryMinimumWidth = 1000;

/// Black behind the display, also where the guest's picture does not reach. Painted rather
/// than set in the palette, which the status panel on top would inherit.
class Backdrop : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // Fills just the area that needs repainting, not the whole widget.
    void paintEvent(QPaintEvent* event) override {
        QPainter(this).fillRect(event->rect(), Qt::black);
    }
};

// An empty widget that takes up spare toolbar width. One on each side of the summary keeps it
// between them and pushes the action buttons to the far end. The parent owns it.
QWidget* expandingSpacer(QWidget* parent) {
    auto* spacer = new QWidget(parent);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return spacer;
}

}  // namespace

// The display area has to exist before the host, overlay and notice, which are its children. Only
// the host goes into its layout; the two panels are positioned by hand in placeOverlay().
VMRunnerContent::VMRunnerContent(VMLibrary& library, VMRunner& runner, VMListing listing,
                                 std::function<void()> dismiss, QWidget* parent)
    : QWidget(parent),
      m_library(library),
      m_runner(runner),
      m_listing(std::move(listing)),
      m_dismiss(std::move(dismiss)),
      m_toolbar(new QToolBar(this)),
      m_summary(new RunnerSettingsSummary(this)),
      m_displayArea(new Backdrop(this)),
      m_host(new VirtualMachineHostView(m_displayArea)),
      m_overlay(new RunnerStatusOverlay(m_displayArea)),
      m_notice(new ShutdownNotice(m_displayArea)) {
    setObjectName(QStringLiteral("runnerContent"));

    m_toolbar->setObjectName(QStringLiteral("runnerToolbar"));
    m_toolbar->setMovable(false);
    m_toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_toolbar->addWidget(expandingSpacer(m_toolbar));
    // The action is kept because a widget inside a QToolBar is shown and hidden through its
    // action, not through the widget itself.
    m_summaryAction = m_toolbar->addWidget(m_summary);
    m_toolbar->addWidget(expandingSpacer(m_toolbar));
    m_start = m_toolbar->addAction(symbols::icon(QStringLiteral("play.fill")), tr("Start"), this,
                                   &VMRunnerContent::start);
    m_start->setObjectName(QStringLiteral("startAction"));
    m_discard =
        m_toolbar->addAction(symbols::icon(QStringLiteral("stop.fill")), tr("Discard Saved State…"),
                             this, &VMRunnerContent::confirmDiscardSavedState);
    m_discard->setObjectName(QStringLiteral("discardSavedStateAction"));
    m_discard->setToolTip(tr("Forget the saved state; the machine boots afresh"));
    m_shutDown = m_toolbar->addAction(symbols::icon(QStringLiteral("stop.fill")), tr("Shut Down"),
                                      this, &VMRunnerContent::shutDown);
    m_shutDown->setObjectName(QStringLiteral("shutDownAction"));
    m_suspend = m_toolbar->addAction(symbols::icon(QStringLiteral("pause.fill")), tr("Suspend"),
                                     this, &VMRunnerContent::suspend);
    m_suspend->setObjectName(QStringLiteral("suspendAction"));
    m_suspend->setToolTip(
        tr("Save the machine’s whole state and stop it; Resume goes "
           "on where it was"));
    m_forceStop = m_toolbar->addAction(symbols::icon(QStringLiteral("power")), tr("Force Stop"),
                                       this, &VMRunnerContent::confirmForceStop);
    m_forceStop->setObjectName(QStringLiteral("forceStopAction"));
    m_shutDown->setToolTip(tr("Ask the guest to shut down"));
    m_forceStop->setToolTip(tr("Power off at once"));
    // A destructive action reads as one.
    if (auto* button = m_toolbar->widgetForAction(m_forceStop))
        palette_roles::makeDestructive(button);

    // In full screen the guest gets every other key combination; this one still brings the
    // window back.
    m_fullScreen = new QAction(tr("Full Screen"), this);
    m_fullScreen->setObjectName(QStringLiteral("fullScreenAction"));
    m_fullScreen->setShortcuts(VirtualMachineView::fullScreenShortcuts());
    m_fullScreen->setShortcutContext(Qt::WindowShortcut);
    connect(m_fullScreen, &QAction::triggered, this, &VMRunnerContent::toggleFullScreen);
    addAction(m_fullScreen);

    m_displayArea->setObjectName(QStringLiteral("displayArea"));
    auto* displayLayout = new QVBoxLayout(m_displayArea);
    displayLayout->setContentsMargins(0, 0, 0, 0);
    displayLayout->addWidget(m_host);
    // Resizes of the display area drive the summary's visibility, the panels' positions and the
    // floating toolbar's width; see eventFilter().
    m_displayArea->installEventFilter(this);
    m_overlay->raise();
    connect(m_notice, &ShutdownNotice::forceStopRequested, this,
            &VMRunnerContent::confirmForceStop);
    // Pointer moves over the guest's display are watched here to reveal the toolbar in full
    // screen.
    m_host->displayView()->installEventFilter(this);
    m_hideToolbar = new QTimer(this);
    m_hideToolbar->setSingleShot(true);
    // Leaves 400 ms between the last pointer move below the toolbar and its disappearance;
    // touching the top edge in that time cancels the hide.
    m_hideToolbar->setInterval(400);
    connect(m_hideToolbar, &QTimer::timeout, this, [this] {
        if (m_fullScreenChrome) m_toolbar->hide();
    });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_toolbar);
    layout->addWidget(m_displayArea, 1);

    // Observing comes before rendering, so that signals from a newly registered instance are
    // already connected when its state is first shown.
    connect(&m_runner, &VMRunner::instancesChanged, this, [this] {
        observeInstance();
        render();
    });
    observeInstance();
    render();
}

// The installerEjected connection has the library as its receiver, so destroying this widget would
// not end it; it has to be cut by hand.
VMRunnerContent::~VMRunnerContent() {
    for (const auto& connection : std::as_const(m_instanceConnections)) disconnect(connection);
}

void VMRunnerContent::setListing(const VMListing& listing) {
    if (listing == m_listing) return;
    m_listing = listing;
    render();
}

// Null when the runner holds no instance for this bundle, so callers must check. It only looks one
// up; start() and the first showEvent() go through VMRunner::instance() instead and use the result
// unchecked.
std::shared_ptr<VMInstance> VMRunnerContent::existingInstance() const {
    return m_runner.instances().value(m_listing.bundle.url);
}

// Moves the signal connections to the instance the runner holds now. Instances are compared by
// identity, so repeated calls for the same one add no second set of connections. The observed
// instance is held weakly, so this widget does not keep it alive.
void VMRunnerContent::observeInstance() {
    const std::shared_ptr<VMInstance> instance = existingInstance();
    if (instance == m_observed.lock()) return;
    for (const auto& connection : std::as_const(m_instanceConnections)) disconnect(connection);
    m_instanceConnections.clear();
    m_observed = instance;
    if (!instance) return;
    m_instanceConnections.append(
        connect(instance.get(), &VMInstance::stateChanged, this, &VMRunnerContent::render));
    m_instanceConnections.append(
        connect(instance.get(), &VMInstance::runsElsewhereChanged, this, &VMRunnerContent::render));
    m_instanceConnections.append(connect(instance.get(), &VMInstance::virtualMachineChanged, this,
                                         &VMRunnerContent::render));
    m_instanceConnections.append(
        connect(instance.get(), &VMInstance::suspendFailed, this, &VMRunnerContent::suspendFailed));
    // Every view shows the installer gone as soon as the guest has left it behind.
    m_instanceConnections.append(
        connect(instance.get(), &VMInstance::installerEjected, &m_library, &VMLibrary::reload));
}

// Brings the whole window in line with the current instance, listing and display check. It can be
// called at any time and as often as needed; reactions that must happen once per change are kept
// apart in stateDidChange(). Without an instance, the state is derived from the bundle and no
// machine is shown.
void VMRunnerContent::render() {
    const std::shared_ptr<VMInstance> instance = existingInstance();
    const VMRunState state =
        instance ? instance->state() : VMInstance::restingStateOf(m_listing.bundle);
    VirtualMachine* machine = instance ? instance->virtualMachine().get() : nullptr;
    const VMMetadata& metadata = m_listing.metadata;
    // True only while an instance exists, is active and names another program as the one running
    // it. Once the state is no longer active, the machine is treated like a local one again.
    const bool elsewhere = instance && !instance->runsElsewhere().isEmpty() && state.isActive();
    if (elsewhere) checkDisplay(*instance);
    // Another program's machine is shown once its display is known to be free: connecting to
    // a display another viewer holds would take it from that viewer.
    VirtualMachine* shown = elsewhere && !(m_displayCheck.machine == machine &&
                                           m_displayCheck.answer == DisplayCheck::free)
                                ? nullptr
                                : machine;

    // The guest's configured pixel size and resolution mode go along on each render, so changed
    // settings reach the host. The callback gives it shouldClose() to ask.
    m_host->updateView(
        shown,
        QSizeF(double(metadata.displayWidthInPixels), double(metadata.displayHeightInPixels)),
        metadata.dynamicResolution, [this] { return shouldClose(); });
    // While this widget has no enclosing window, window() returns the widget itself and the title
    // is left alone; showEvent() renders again for that reason.
    if (QWidget* w = window(); w != this) w->setWindowTitle(metadata.name);

    m_summary->setListing(m_listing);
    updateSummaryVisibility();

    const VMActions offered = actionsOffered(state, m_listing.bundle.hasSavedState());
    // Resume, for a machine whose saved state waits (suspended, or a resume that failed).
    const bool resumes = offered.testFlag(VMAction::discardSavedState);
    // A guest that has not obeyed yet can be asked again.
    const bool waitingForGuest = instance && instance->isWaitingForGuestShutdown();
    m_start->setVisible(offered.testFlag(VMAction::start));
    m_discard->setVisible(resumes);
    m_start->setText(resumes ? tr("Resume") : tr("Start"));
    m_start->setToolTip(resumes ? tr("Resume the virtual machine where it was")
                                : tr("Start the virtual machine"));
    // The second condition keeps the button visible while the guest has a request pending, even if
    // the state alone no longer offers shutting down.
    m_shutDown->setVisible(offered.testFlag(VMAction::shutDown) || waitingForGuest);
    m_suspend->setVisible(offered.testFlag(VMAction::suspend));
    m_forceStop->setVisible(offered.testFlag(VMAction::forceStop));

    // The state must be set before the notice below: showNotice() lasts only until the next
    // setState(), so the reverse order would wipe it out at once.
    m_overlay->setState(state);
    m_notice->setWaiting(waitingForGuest);
    // The answer counts only if it was given for the machine at hand; one left from an earlier
    // machine is ignored.
    if (elsewhere && m_displayCheck.machine == machine &&
        m_displayCheck.answer == DisplayCheck::inUse) {
        m_overlay->showNotice(
            tr("Display in Use"), QStringLiteral("display"),
            tr("%1 runs in %2, and its display is already shown in another window. "
               "Close that window to see it here.")
                .arg(confirmation::quoted(m_listing.metadata.name), instance->runsElsewhere()));
    }
    // The panels may have changed size with their content, so they are placed again after both
    // have been updated.
    placeOverlay();

    // The first render only records the state, so opening a window on a machine that is already
    // stopped or running sets off no reaction. The new state is stored before stateDidChange()
    // runs, so a render triggered from there does not report the same change twice.
    const bool changed = m_didRender && state != m_lastState;
    m_didRender = true;
    m_lastState = state;
    if (changed) stateDidChange(state);
}

// Asks once per machine whether another viewer holds its display. The check is marked as asking
// before the question goes out, so renders in the meantime neither repeat it nor show the display.
// Without a machine there is nothing to ask.
void VMRunnerContent::checkDisplay(VMInstance& instance) {
    VirtualMachine* machine = instance.virtualMachine().get();
    if (!machine || m_displayCheck.machine == machine) return;
    m_displayCheck = {machine, DisplayCheck::asking};
    machine->askWhetherDisplayIsInUse(
        [self = QPointer<VMRunnerContent>(this), machine](bool inUse) {
            // The answer may come after this widget is gone or has moved on to another machine;
            // both are dropped. The captured machine pointer is only compared here, never
            // dereferenced.
            if (!self || self->m_displayCheck.machine != machine) return;
            self->m_displayCheck.answer = inUse ? DisplayCheck::inUse : DisplayCheck::free;
            self->render();
        });
}

// A width of 0 means not measured yet and shows the summary. After that, 999 hides it and 1000
// shows it.
void VMRunnerContent::updateSummaryVisibility() {
    // Also shown before the first measurement.
    m_summaryAction->setVisible(!(m_contentWidth > 0 && m_contentWidth < kSummaryMinimumWidth));
}

// Centres the status overlay and puts the shutdown notice 12 pixels below the top, centred
// sideways: in an area 1000 wide, a notice 400 wide starts at x = 300. The notice is raised last,
// so it lies above the overlay where they overlap.
void VMRunnerContent::placeOverlay() {
    QRect panel(QPoint(), m_overlay->size());
    panel.moveCenter(m_displayArea->rect().center());
    m_overlay->move(panel.topLeft());
    m_overlay->raise();
    m_notice->move((m_displayArea->width() - m_notice->width()) / 2, 12);
    m_notice->raise();
}

// Reacts once to a change of state: gives the keyboard to a guest that has started running, or
// carries out a close that was waiting for the machine to be suspended or to end.
void VMRunnerContent::stateDidChange(const VMRunState& state) {
    if (state.kind() == VMRunState::Kind::running)
        m_host->displayView()->setFocus(Qt::OtherFocusReason);
    if (state.kind() == VMRunState::Kind::suspended && m_closeWhenSuspended) {
        // Set before dismissing, so that shouldClose() agrees without another question.
        m_closeConfirmed = true;
        m_dismiss();
        return;
    }
    const bool ended =
        state.kind() == VMRunState::Kind::stopped || state.kind() == VMRunState::Kind::failed;
    if (ended && m_closeWhenStopped) {
        // A failed machine counts as ended too. The wish is cleared so that it closes the window
        // once, and the dismissal waits for the event loop, after the current state change has
        // been handled. With this widget as context, the call is dropped if the widget is
        // destroyed first.
        m_closeWhenStopped = false;
        QTimer::singleShot(0, this, [this] { m_dismiss(); });
    }
}

void VMRunnerContent::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    render();  // the window title needs the window
    // Everything below happens on the first showing only; hiding and showing the window again does
    // not restart a machine that has since stopped.
    if (m_didAppear) return;
    m_didAppear = true;
    if (window() != this) window()->installEventFilter(this);
    const std::shared_ptr<VMInstance> instance = m_runner.instance(m_listing);
    const VMRunState::Kind kind = instance->state().kind();
    // A suspended machine is resumed by the same call. One that is already active, or whose last
    // run failed, is left as it is.
    if (kind == VMRunState::Kind::stopped || kind == VMRunState::Kind::suspended) instance->start();
}

bool VMRunnerContent::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_displayArea && event->type() == QEvent::Resize) {
        m_contentWidth = m_displayArea->width();
        updateSummaryVisibility();
        placeOverlay();
        // In full screen the toolbar is outside the layout, so its width has to follow the window
        // by hand.
        if (m_fullScreenChrome)
            m_toolbar->setGeometry(0, 0, width(), m_toolbar->sizeHint().height());
    } else if (watched == window() && event->type() == QEvent::WindowStateChange) {
        followFullScreen();
    } else if (m_fullScreenChrome && watched == m_host->displayView() &&
               event->type() == QEvent::MouseMove) {
        revealToolbarAt(static_cast<QMouseEvent*>(event)->position().toPoint().y());
    }
    // Events are only observed here and go on to their own widget, so the guest still receives its
    // pointer moves.
    return QWidget::eventFilter(watched, event);
}

void VMRunnerContent::toggleFullScreen() {
    QWidget* w = window();
    // Flips only the full-screen bit, so a maximized window is still maximized when it comes back.
    // The toolbar follows from the resulting WindowStateChange event, which also covers changes
    // made by the window system.
    w->setWindowState(w->windowState() ^ Qt::WindowFullScreen);
}

void VMRunnerContent::followFullScreen() {
    // The guest alone fills the screen: the toolbar leaves the layout and floats over the
    // display, shown only while the pointer is at the top edge, so showing it never resizes
    // the guest.
    const bool fullScreen = window()->isFullScreen();
    // WindowStateChange also arrives for minimizing and maximizing, which must not disturb the
    // toolbar.
    if (fullScreen == m_fullScreenChrome) return;
    m_fullScreenChrome = fullScreen;
    auto* box = static_cast<QVBoxLayout*>(layout());
    if (fullScreen) {
        // Taken out of the layout first; otherwise the layout would keep reserving its room and
        // override the geometry set below.
        box->removeWidget(m_toolbar);
        m_toolbar->hide();
        m_toolbar->setGeometry(0, 0, width(), m_toolbar->sizeHint().height());
    } else {
        m_hideToolbar->stop();
        box->insertWidget(0, m_toolbar);
        m_toolbar->show();
    }
    // Applies the new layout now instead of at the next layout event.
    box->activate();
}

// With a toolbar 40 pixels high, y = 1 shows it, y = 20 changes nothing, and y = 41 starts the
// hide timer. Each further move below it restarts the timer, so the toolbar goes 400 ms after the
// last such move.
void VMRunnerContent::revealToolbarAt(int y) {
    if (y <= 1) {  // the top edge of the screen
        m_hideToolbar->stop();
        m_toolbar->setGeometry(0, 0, width(), m_toolbar->sizeHint().height());
        m_toolbar->show();
        m_toolbar->raise();
    } else if (m_toolbar->isVisible() && y > m_toolbar->height()) {
        m_hideToolbar->start();
    }
}

// Serves Resume as well; render() changes only the button's text and tooltip.
void VMRunnerContent::start() { m_runner.instance(m_listing)->start(); }

// Only passes the request on. Whether the guest obeyed shows later as a change of state, which is
// what a pending close waits for.
void VMRunnerContent::shutDown() {
    if (const auto instance = existingInstance()) instance->requestStop();
}

void VMRunnerContent::suspend() {
    if (const auto instance = existingInstance()) instance->suspend();
}

void VMRunnerContent::suspendFailed(const QString& message) {
    // The window must stay to show the message. If the flag were left set, a later suspend from
    // the toolbar would close the window unasked.
    m_closeWhenSuspended = false;
    confirmation::inform(
        this, QStringLiteral("suspendFailedDialog"),
        tr("%1 couldn’t be suspended.").arg(confirmation::quoted(m_listing.metadata.name)),
        message + tr(" The virtual machine is still running."));
}

// Reached from the toolbar and from the shutdown notice's button, so the flag keeps a second
// dialog from opening on top of the first.
void VMRunnerContent::confirmForceStop() {
    if (m_isConfirmingForceStop) return;
    m_isConfirmingForceStop = true;
    confirmation::askForceStop(
        this, QStringLiteral("forceStopConfirmation"), m_listing.metadata.name,
        [this] {
            // Looked up again at this point, because the instance may have gone while the dialog
            // was open.
            if (const auto instance = existingInstance()) instance->forceStop();
        },
        [this] { m_isConfirmingForceStop = false; });
}

void VMRunnerContent::confirmDiscardSavedState() {
    if (m_isConfirmingDiscard) return;
    m_isConfirmingDiscard = true;
    confirmation::askDiscardSavedState(
        this, QStringLiteral("confirmDiscardSavedStateDialog"), m_listing.metadata.name,
        [this] {
            // Discarding can throw; the error is shown to the user, and the buttons are rendered
            // anew after success and failure alike.
            try {
                m_runner.instance(m_listing)->discardSavedState();
            } catch (const Error& error) {
                confirmation::inform(this, QStringLiteral("discardFailedDialog"),
                                     tr("The saved state couldn’t be discarded."),
                                     error.localizedDescription());
            }
            render();
        },
        [this] { m_isConfirmingDiscard = false; });
}

// True lets the window close now. False keeps it open, and either a question is put to the user or
// the close is remembered for later. The confirmed flag is tested first because the machine may
// still count as running just after a forced stop.
bool VMRunnerContent::shouldClose() {
    if (m_closeConfirmed) return true;
    if (!m_runner.isRunning(m_listing.bundle.url)) return true;
    // Another program runs it: this window only looks on.
    if (const auto instance = existingInstance(); instance && !instance->runsElsewhere().isEmpty())
        return true;
    const auto instance = existingInstance();
    // The state is already being saved, so there is nothing to ask: the window closes from
    // stateDidChange() once the machine is suspended, or stays if saving fails.
    if (instance && instance->state().kind() == VMRunState::Kind::suspending) {
        m_closeWhenSuspended = true;
        return false;
    }
    confirmClose();
    return false;
}

// Offers the ways out of a running machine. If it can be suspended, the choices are Suspend,
// perhaps Shut Down, and Force Stop; otherwise the question is about Force Stop, with Shut Down as
// an extra only in one case. The flag allows one such dialog at a time.
void VMRunnerContent::confirmClose() {
    if (m_isConfirmingClose) return;
    m_isConfirmingClose = true;
    const auto instance = existingInstance();
    // The window goes at once here, without waiting for the stop to show in the state; that is why
    // the close is marked as confirmed before dismissing.
    const auto forceStop = [this] {
        if (const auto instance = existingInstance()) instance->forceStop();
        m_closeConfirmed = true;
        m_dismiss();
    };
    // Shutting down is the gentler way out when the guest can hear it: the window then goes
    // once the guest has powered off.
    const auto shutDownChoice =
        confirmation::Choice{tr("Shut Down"), QStringLiteral("shutDownButton"), [this] {
                                 // Set before the request, so that a stop reported right away
                                 // still closes the window.
                                 m_closeWhenStopped = true;
                                 shutDown();
                             }};
    if (instance && actionsOffered(instance->state()).testFlag(VMAction::suspend)) {
        const auto suspend = [this] {
            const auto instance = existingInstance();
            if (!instance) return;
            // The window stays until the state is saved: a failed save leaves the guest running
            // and says so here.
            m_closeWhenSuspended = true;
            instance->suspend();
        };
        QList<confirmation::Choice> choices{
            {tr("Suspend"), QStringLiteral("suspendButton"), suspend}};
        QString message =
            tr("Suspend saves the virtual machine’s whole state and closes "
               "this window; Resume goes on where it was.");
        // The button and the sentence explaining it are added together, so the message describes
        // only what the dialog offers.
        if (actionsOffered(instance->state()).testFlag(VMAction::shutDown)) {
            choices << shutDownChoice;
            message +=
                tr(" Shut Down asks the guest to power off and closes the window "
                   "once it has.");
        }
        choices << confirmation::Choice{tr("Force Stop"), QStringLiteral("confirmButton"),
                                        forceStop, confirmation::Role::destructive};
        message += tr(" Force Stop powers it off — unsaved work in the guest may be lost.");
        confirmation::choose(this, QStringLiteral("closeConfirmation"),
                             tr("Do you want to suspend %1 before closing its window?")
                                 .arg(confirmation::quoted(m_listing.metadata.name)),
                             message, choices, 0, [this] { m_isConfirmingClose = false; });
        return;
    }
    QList<confirmation::Choice> choices;
    // Here Shut Down appears only for a guest that has been asked already and has not obeyed:
    // choosing it asks again and closes the window once the machine ends.
    if (instance && instance->isWaitingForGuestShutdown()) choices << shutDownChoice;
    QString message =
        tr("Closing this window powers off the VM. Unsaved work in the "
           "guest may be lost.");
    if (!choices.isEmpty())
        message +=
            tr(" Shut Down asks the guest to power off first and closes the "
               "window once it has.");
    confirmation::ask(
        this, QStringLiteral("closeConfirmation"),
        confirmation::forceStopTitle(m_listing.metadata.name), message, tr("Force Stop"),
        confirmation::Role::destructive, forceStop, [this] { m_isConfirmingClose = false; },
        choices);
}
