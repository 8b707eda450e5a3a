#include "VMRunnerContent.h"

#include "RunnerSettingsSummary.h"
#include "RunnerStatusOverlay.h"
#include "VMActions.h"
#include "VMInstance.h"
#include "VMLibrary.h"
#include "VMRunner.h"
#include "common/ConfirmationDialog.h"
#include "common/Symbols.h"
#include "display/VirtualMachineHostView.h"
#include "display/VirtualMachineView.h"

#include <QAction>
#include <QEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QSizePolicy>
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
    void paintEvent(QPaintEvent* event) override {
        QPainter(this).fillRect(event->rect(), Qt::black);
    }
};

QWidget* expandingSpacer(QWidget* parent) {
    auto* spacer = new QWidget(parent);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return spacer;
}

}  // namespace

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
      m_overlay(new RunnerStatusOverlay(m_displayArea)) {
    setObjectName(QStringLiteral("runnerContent"));

    m_toolbar->setObjectName(QStringLiteral("runnerToolbar"));
    m_toolbar->setMovable(false);
    m_toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_toolbar->addWidget(expandingSpacer(m_toolbar));
    m_summaryAction = m_toolbar->addWidget(m_summary);
    m_toolbar->addWidget(expandingSpacer(m_toolbar));
    m_start = m_toolbar->addAction(symbols::icon(QStringLiteral("play.fill")),
                                   QStringLiteral("Start"), this, &VMRunnerContent::start);
    m_start->setObjectName(QStringLiteral("startAction"));
    m_shutDown = m_toolbar->addAction(symbols::icon(QStringLiteral("stop.fill")),
                                      QStringLiteral("Shut Down"), this,
                                      &VMRunnerContent::shutDown);
    m_shutDown->setObjectName(QStringLiteral("shutDownAction"));
    m_suspend = m_toolbar->addAction(symbols::icon(QStringLiteral("pause.fill")),
                                     QStringLiteral("Suspend"), this, &VMRunnerContent::suspend);
    m_suspend->setObjectName(QStringLiteral("suspendAction"));
    m_suspend->setToolTip(QStringLiteral("Save the machine’s whole state and stop it; Resume goes "
                                         "on where it was"));
    m_forceStop = m_toolbar->addAction(symbols::icon(QStringLiteral("power")),
                                       QStringLiteral("Force Stop"), this,
                                       &VMRunnerContent::confirmForceStop);
    m_forceStop->setObjectName(QStringLiteral("forceStopAction"));
    m_shutDown->setToolTip(QStringLiteral("Ask the guest to shut down"));
    m_forceStop->setToolTip(QStringLiteral("Power off at once"));
    // A destructive action reads as one.
    if (auto* button = m_toolbar->widgetForAction(m_forceStop)) {
        QPalette red = button->palette();
        red.setColor(QPalette::ButtonText, QColor(0xd7, 0x26, 0x1e));
        button->setPalette(red);
    }

    // In full screen the guest gets every other key combination; this one still brings the
    // window back.
    m_fullScreen = new QAction(QStringLiteral("Full Screen"), this);
    m_fullScreen->setObjectName(QStringLiteral("fullScreenAction"));
    m_fullScreen->setShortcuts(VirtualMachineView::fullScreenShortcuts());
    m_fullScreen->setShortcutContext(Qt::WindowShortcut);
    connect(m_fullScreen, &QAction::triggered, this, &VMRunnerContent::toggleFullScreen);
    addAction(m_fullScreen);

    m_displayArea->setObjectName(QStringLiteral("displayArea"));
    auto* displayLayout = new QVBoxLayout(m_displayArea);
    displayLayout->setContentsMargins(0, 0, 0, 0);
    displayLayout->addWidget(m_host);
    m_displayArea->installEventFilter(this);
    m_overlay->raise();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_toolbar);
    layout->addWidget(m_displayArea, 1);

    connect(&m_runner, &VMRunner::instancesChanged, this, [this] {
        observeInstance();
        render();
    });
    observeInstance();
    render();
}

VMRunnerContent::~VMRunnerContent() {
    for (const auto& connection : std::as_const(m_instanceConnections)) disconnect(connection);
}

void VMRunnerContent::setListing(const VMListing& listing) {
    if (listing == m_listing) return;
    m_listing = listing;
    render();
}

std::shared_ptr<VMInstance> VMRunnerContent::existingInstance() const {
    return m_runner.instances().value(m_listing.bundle.url);
}

void VMRunnerContent::observeInstance() {
    const std::shared_ptr<VMInstance> instance = existingInstance();
    if (instance == m_observed.lock()) return;
    for (const auto& connection : std::as_const(m_instanceConnections)) disconnect(connection);
    m_instanceConnections.clear();
    m_observed = instance;
    if (!instance) return;
    m_instanceConnections.append(
        connect(instance.get(), &VMInstance::stateChanged, this, &VMRunnerContent::render));
    m_instanceConnections.append(connect(instance.get(), &VMInstance::runsElsewhereChanged, this,
                                         &VMRunnerContent::render));
    m_instanceConnections.append(connect(instance.get(), &VMInstance::virtualMachineChanged, this,
                                         &VMRunnerContent::render));
    m_instanceConnections.append(connect(instance.get(), &VMInstance::suspendFailed, this,
                                         &VMRunnerContent::suspendFailed));
    // Every view shows the installer gone as soon as the guest has left it behind.
    m_instanceConnections.append(connect(instance.get(), &VMInstance::installerEjected,
                                         &m_library, &VMLibrary::reload));
}

void VMRunnerContent::render() {
    const std::shared_ptr<VMInstance> instance = existingInstance();
    const VMRunState state =
        instance ? instance->state() : VMInstance::restingStateOf(m_listing.bundle);
    VirtualMachine* machine = instance ? instance->virtualMachine().get() : nullptr;
    const VMMetadata& metadata = m_listing.metadata;
    const bool elsewhere = instance && !instance->runsElsewhere().isEmpty() && state.isActive();
    if (elsewhere) checkDisplay(*instance);
    // Another program's machine is shown once its display is known to be free: connecting to
    // a display another viewer holds would take it from that viewer.
    VirtualMachine* shown = elsewhere && !(m_displayCheck.machine == machine &&
                                           m_displayCheck.answer == DisplayCheck::free)
                                ? nullptr
                                : machine;

    m_host->updateView(shown,
                       QSizeF(double(metadata.displayWidthInPixels),
                              double(metadata.displayHeightInPixels)),
                       metadata.dynamicResolution, [this] { return shouldClose(); });
    if (QWidget* w = window(); w != this) w->setWindowTitle(metadata.name);

    m_summary->setListing(m_listing);
    updateSummaryVisibility();

    const VMActions offered = actionsOffered(state, m_listing.bundle.hasSavedState());
    // Resume, for a machine whose saved state waits (suspended, or a resume that failed).
    const bool resumes = offered.testFlag(VMAction::discardSavedState);
    m_start->setVisible(offered.testFlag(VMAction::start));
    m_start->setText(resumes ? QStringLiteral("Resume") : QStringLiteral("Start"));
    m_start->setToolTip(resumes ? QStringLiteral("Resume the virtual machine where it was")
                                : QStringLiteral("Start the virtual machine"));
    m_shutDown->setVisible(offered.testFlag(VMAction::shutDown));
    m_suspend->setVisible(offered.testFlag(VMAction::suspend));
    m_forceStop->setVisible(offered.testFlag(VMAction::forceStop));

    m_overlay->setState(state);
    if (elsewhere && m_displayCheck.machine == machine && m_displayCheck.answer == DisplayCheck::inUse) {
        m_overlay->showNotice(
            QStringLiteral("Display in Use"), QStringLiteral("display"),
            QStringLiteral("%1 runs in %2, and its display is already shown in another window. "
                           "Close that window to see it here.")
                .arg(confirmation::quoted(m_listing.metadata.name), instance->runsElsewhere()));
    }
    placeOverlay();

    const bool changed = m_didRender && state != m_lastState;
    m_didRender = true;
    m_lastState = state;
    if (changed) stateDidChange(state);
}

void VMRunnerContent::checkDisplay(VMInstance& instance) {
    VirtualMachine* machine = instance.virtualMachine().get();
    if (!machine || m_displayCheck.machine == machine) return;
    m_displayCheck = {machine, DisplayCheck::asking};
    machine->askWhetherDisplayIsInUse([self = QPointer<VMRunnerContent>(this), machine](bool inUse) {
        if (!self || self->m_displayCheck.machine != machine) return;
        self->m_displayCheck.answer = inUse ? DisplayCheck::inUse : DisplayCheck::free;
        self->render();
    });
}

void VMRunnerContent::updateSummaryVisibility() {
    // Also shown before the first measurement.
    m_summaryAction->setVisible(!(m_contentWidth > 0 && m_contentWidth < kSummaryMinimumWidth));
}

void VMRunnerContent::placeOverlay() {
    QRect panel(QPoint(), m_overlay->size());
    panel.moveCenter(m_displayArea->rect().center());
    m_overlay->move(panel.topLeft());
    m_overlay->raise();
}

void VMRunnerContent::stateDidChange(const VMRunState& state) {
    if (state.kind() == VMRunState::Kind::running) {
        m_host->displayView()->setFocus(Qt::OtherFocusReason);
        return;
    }
    if (state.kind() == VMRunState::Kind::suspended && m_closeWhenSuspended) {
        m_closeConfirmed = true;
        m_dismiss();
    }
}

void VMRunnerContent::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    render();  // the window title needs the window
    if (m_didAppear) return;
    m_didAppear = true;
    const std::shared_ptr<VMInstance> instance = m_runner.instance(m_listing);
    const VMRunState::Kind kind = instance->state().kind();
    if (kind == VMRunState::Kind::stopped || kind == VMRunState::Kind::suspended) instance->start();
}

bool VMRunnerContent::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_displayArea && event->type() == QEvent::Resize) {
        m_contentWidth = m_displayArea->width();
        updateSummaryVisibility();
        placeOverlay();
    }
    return QWidget::eventFilter(watched, event);
}

void VMRunnerContent::toggleFullScreen() {
    QWidget* w = window();
    w->setWindowState(w->windowState() ^ Qt::WindowFullScreen);
}

void VMRunnerContent::start() { m_runner.instance(m_listing)->start(); }

void VMRunnerContent::shutDown() {
    if (const auto instance = existingInstance()) instance->requestStop();
}

void VMRunnerContent::suspend() {
    if (const auto instance = existingInstance()) instance->suspend();
}

void VMRunnerContent::suspendFailed(const QString& message) {
    m_closeWhenSuspended = false;
    confirmation::inform(this, QStringLiteral("suspendFailedDialog"),
                         QStringLiteral("%1 couldn’t be suspended.")
                             .arg(confirmation::quoted(m_listing.metadata.name)),
                         message + QStringLiteral(" The virtual machine is still running."));
}

QString VMRunnerContent::confirmationTitle() const {
    return QStringLiteral("Do you want to force ") + confirmation::quoted(m_listing.metadata.name) +
           QStringLiteral(" to power off?");
}

void VMRunnerContent::confirmForceStop() {
    if (m_isConfirmingForceStop) return;
    m_isConfirmingForceStop = true;
    confirmation::ask(
        this, QStringLiteral("forceStopConfirmation"), confirmationTitle(),
        QStringLiteral("Unsaved work in the guest may be lost — this is like pulling the plug."),
        QStringLiteral("Force Stop"), confirmation::Role::destructive,
        [this] {
            if (const auto instance = existingInstance()) instance->forceStop();
        },
        [this] { m_isConfirmingForceStop = false; });
}

bool VMRunnerContent::shouldClose() {
    if (m_closeConfirmed) return true;
    if (!m_runner.isRunning(m_listing.bundle.url)) return true;
    // Another program runs it: this window only looks on.
    if (const auto instance = existingInstance(); instance && !instance->runsElsewhere().isEmpty())
        return true;
    const auto instance = existingInstance();
    if (instance && instance->state().kind() == VMRunState::Kind::suspending) {
        m_closeWhenSuspended = true;
        return false;
    }
    confirmClose();
    return false;
}

void VMRunnerContent::confirmClose() {
    if (m_isConfirmingClose) return;
    m_isConfirmingClose = true;
    const auto instance = existingInstance();
    if (instance && actionsOffered(instance->state()).testFlag(VMAction::suspend)) {
        const auto forceStop = [this] {
            if (const auto instance = existingInstance()) instance->forceStop();
            m_closeConfirmed = true;
            m_dismiss();
        };
        const auto suspend = [this] {
            const auto instance = existingInstance();
            if (!instance) return;
            // The window stays until the state is saved: a failed save leaves the guest running
            // and says so here.
            m_closeWhenSuspended = true;
            instance->suspend();
        };
        confirmation::choose(
            this, QStringLiteral("closeConfirmation"),
            QStringLiteral("Do you want to suspend ") + confirmation::quoted(m_listing.metadata.name) +
                QStringLiteral(" or force it to power off?"),
            QStringLiteral("Suspend saves the virtual machine’s whole state and closes this window; "
                           "Resume goes on where it was. Force Stop powers it off — unsaved work "
                           "in the guest may be lost."),
            {{QStringLiteral("Suspend"), QStringLiteral("suspendButton"),
              confirmation::Role::normal, suspend},
             {QStringLiteral("Force Stop"), QStringLiteral("confirmButton"),
              confirmation::Role::destructive, forceStop}},
            0, [this] { m_isConfirmingClose = false; });
        return;
    }
    confirmation::ask(
        this, QStringLiteral("closeConfirmation"), confirmationTitle(),
        QStringLiteral("Closing this window powers off the VM. Unsaved work in the guest may be "
                       "lost."),
        QStringLiteral("Force Stop"), confirmation::Role::destructive,
        [this] {
            if (const auto instance = existingInstance()) instance->forceStop();
            m_closeConfirmed = true;
            m_dismiss();
        },
        [this] { m_isConfirmingClose = false; });
}
