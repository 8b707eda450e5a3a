/*
 * Shows one machine as a toolbar and a scrolled form, and runs the questions and sheets behind its
 * actions. The widgets are built once by the constructor; after that render rewrites them from the
 * listing, the machine's state and the actions offered for it. The running side is an instance the
 * runner keeps under the bundle URL, looked up anew wherever it is needed. When that instance may
 * have changed, observeInstance has to run before render, so that later signals come from the
 * right one. Changes go to the library, the runner or the instance, and those that alter the
 * settings also drop the kept instance so the next start reads them.
 */
#include "VMDetailView.h"

#include "RunStatePresentation.h"
#include "SnapshotsSection.h"
#include "common/ConfirmationDialog.h"
#include "common/FormSection.h"
#include "common/MachineFormText.h"
#include "common/Palette.h"
#include "common/SymbolLabel.h"
#include "common/Symbols.h"
#include "library/LocalChoices.h"
#include "library/VMLibrary.h"
#include "runtime/PortForwarding.h"
#include "runtime/VMActions.h"
#include "runtime/VMConfigurationBuilder.h"
#include "runtime/VMInstance.h"
#include "runtime/VMRunner.h"
#include "sheets/DuplicateSheet.h"
#include "sheets/EditVMSheet.h"
#include "sheets/GuestAccessWidgets.h"

#include <QAction>
#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

namespace {

// Plain text keeps a name or path from being read as markup: a machine called <b>x</b> shows those
// very characters. The text can be selected so that a path or command can be copied from the pane.
QLabel* valueLabel(const char* objectName) {
    auto* label = new QLabel;
    label->setObjectName(QLatin1String(objectName));
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// The object name identifies the action independently of its translated text. The toolbar owns the
// action, so callers keep only a pointer to it.
QAction* toolbarAction(QToolBar* toolbar, const char* objectName, const QString& symbol,
                       const QString& text, const QString& toolTip) {
    QAction* action = toolbar->addAction(symbols::icon(symbol), text);
    action->setObjectName(QLatin1String(objectName));
    action->setToolTip(toolTip);
    return action;
}

}  // namespace

// Both build steps must come before observeInstance and render: the first connects to
// m_snapshotsSection and the second writes to the labels, buttons and actions without testing for
// null. m_listing is set in the initialiser list because buildForm already hands it to the
// snapshots section.
VMDetailView::VMDetailView(const Environment& environment, const VMListing& listing,
                           SelectionBinding selection, QWidget* parent)
    : QWidget(parent),
      m_environment(environment),
      m_listing(listing),
      m_selection(std::move(selection)) {
    setObjectName(QStringLiteral("detailView"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_toolbar = new QToolBar(this);
    m_toolbar->setObjectName(QStringLiteral("detailToolbar"));
    m_toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_toolbar->setMovable(false);
    buildToolbar();
    layout->addWidget(m_toolbar);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("detailScrollArea"));
    // Lets the form follow the width of the pane, so wrapped labels break their lines anew when
    // the pane is resized.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget;
    buildForm(content);
    scroll->setWidget(content);
    layout->addWidget(scroll, 1);

    // The runner may have gained, replaced or dropped the instance of this bundle, so the
    // connections are moved before the pane is drawn. With this pane as the context, the
    // connection ends when the pane is destroyed.
    connect(&m_environment.runner, &VMRunner::instancesChanged, this, [this] {
        observeInstance();
        render();
    });
    observeInstance();
    render();
}

// Creates the full set of actions at once, whatever the machine's state; render later shows, hides
// or enables them. Run and Discard Saved State are the pair a suspended machine sees, while Shut
// Down, Suspend and Force Stop follow what the state offers.
void VMDetailView::buildToolbar() {
    m_runAction = toolbarAction(m_toolbar, "runAction", QStringLiteral("play.fill"), tr("Run"),
                                tr("Start this virtual machine and open its window"));
    m_shutDownAction = toolbarAction(m_toolbar, "shutDownAction", QStringLiteral("stop.fill"),
                                     tr("Shut Down"), tr("Ask the guest system to shut down"));
    m_suspendAction =
        toolbarAction(m_toolbar, "suspendAction", QStringLiteral("pause.fill"), tr("Suspend"),
                      tr("Save the whole state of the virtual machine and stop it; "
                         "Run resumes it where it was"));
    m_forceStopAction =
        toolbarAction(m_toolbar, "forceStopAction", QStringLiteral("power"), tr("Force Stop"),
                      tr("Power the virtual machine off at once"));
    m_discardAction = toolbarAction(m_toolbar, "discardSavedStateAction",
                                    QStringLiteral("stop.fill"), tr("Discard Saved State\u2026"),
                                    tr("Forget the suspended state: the next start boots afresh"));

    auto* spacer = new QWidget(m_toolbar);
    spacer->setFixedWidth(16);
    m_toolbar->addWidget(spacer);

    m_editAction = toolbarAction(m_toolbar, "editAction", QStringLiteral("square.and.pencil"),
                                 tr("Edit"), tr("Change the name, processors, memory and display"));
    m_duplicateAction =
        toolbarAction(m_toolbar, "duplicateAction", QStringLiteral("plus.square.on.square"),
                      tr("Duplicate"), tr("Make a new machine from a copy of this one"));
    m_deleteAction = toolbarAction(m_toolbar, "deleteAction", QStringLiteral("trash"), tr("Delete"),
                                   tr("Move this virtual machine to the Trash (Delete)"));
    // An action's shortcut works across its window by default, so the key is heard while the focus
    // is outside the toolbar. A disabled action ignores its shortcut, which means the enabling
    // done in render governs the key too.
    m_deleteAction->setShortcut(QKeySequence::Delete);

    // Destructive actions read as such: their buttons' text in the error colour.
    for (QAction* destructive : {m_forceStopAction, m_deleteAction}) {
        // The toolbar makes the button for an action itself, and the lookup gives null if there is
        // none. The button's name is built from the action's: deleteAction gives
        // deleteActionButton.
        if (QWidget* button = m_toolbar->widgetForAction(destructive)) {
            button->setObjectName(destructive->objectName() + QStringLiteral("Button"));
            palette_roles::makeDestructive(button);
        }
    }

    connect(m_runAction, &QAction::triggered, this, &VMDetailView::run);
    connect(m_shutDownAction, &QAction::triggered, this, &VMDetailView::shutDown);
    connect(m_suspendAction, &QAction::triggered, this, &VMDetailView::suspend);
    connect(m_discardAction, &QAction::triggered, this, &VMDetailView::confirmDiscardSavedState);
    connect(m_forceStopAction, &QAction::triggered, this, &VMDetailView::confirmForceStop);
    connect(m_editAction, &QAction::triggered, this, &VMDetailView::presentEdit);
    connect(m_duplicateAction, &QAction::triggered, this, &VMDetailView::presentDuplicate);
    connect(m_deleteAction, &QAction::triggered, this, &VMDetailView::confirmDelete);
}

// Lays the sections out from top to bottom and leaves most values empty for render to fill.
// Widgets that render or another method touches later are kept as members; the boxes and layouts
// that only hold them stay local and belong to their parents.
void VMDetailView::buildForm(QWidget* content) {
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(20, 16, 20, 20);
    layout->setSpacing(18);

    auto* general = new FormSection({}, content);
    general->setObjectName(QStringLiteral("generalSection"));
    m_nameValue = valueLabel("nameValue");
    m_guestOSValue = valueLabel("guestOSValue");
    general->addRow(QStringLiteral("tag"), tr("Name"), m_nameValue);
    general->addRow(QStringLiteral("pc"), tr("Guest OS"), m_guestOSValue);
    layout->addWidget(general);

    // Kept as a member, unlike the general and status sections, because render hides its
    // Resolution row for guests other than Linux.
    m_resourcesSection = new FormSection(tr("Resources"), content);
    m_resourcesSection->setObjectName(QStringLiteral("resourcesSection"));
    m_computeValue = valueLabel("computeValue");
    m_memoryValue = valueLabel("memoryValue");
    m_storageValue = valueLabel("storageValue");
    m_displayValue = valueLabel("displayValue");
    m_resolutionValue = valueLabel("resolutionValue");
    m_resourcesSection->addRow(QStringLiteral("cpu"), tr("Compute"), m_computeValue);
    m_resourcesSection->addRow(QStringLiteral("memorychip"), tr("Memory"), m_memoryValue);
    m_resourcesSection->addRow(QStringLiteral("internaldrive"), tr("Storage"), m_storageValue);
    m_resourcesSection->addRow(QStringLiteral("display"), tr("Display"), m_displayValue);
    m_resourcesSection->addRow(QStringLiteral("arrow.up.left.and.arrow.down.right"),
                               tr("Resolution"), m_resolutionValue);
    layout->addWidget(m_resourcesSection);

    auto* status = new FormSection(tr("Status"), content);
    status->setObjectName(QStringLiteral("statusSection"));
    m_stateValue = valueLabel("stateValue");
    // The row's label is kept besides its value, since render changes the symbol on it along with
    // the state text.
    m_stateLabel = status->addRow(QStringLiteral("stop.circle"), tr("State"), m_stateValue);
    m_stateLabel->setObjectName(QStringLiteral("stateLabel"));
    // Said here once, not at every start: it holds for every machine until the user acts.
    if (const auto notice = m_environment.runner.engine().performanceNotice()) {
        QLabel* speed = valueLabel("performanceNotice");
        speed->setText(*notice);
        speed->setWordWrap(true);
        // In a box of its own, as the shared folder is: straight in the form, the wrapped advice
        // keeps the height of one line and the commands at its end are cut off.
        auto* box = new QWidget;
        auto* row = new QHBoxLayout(box);
        row->setContentsMargins(0, 0, 0, 0);
        row->addWidget(speed, 1);
        status->addRow(QStringLiteral("exclamationmark.triangle"), tr("Speed"), box);
    }
    // The way out when the firmware files no longer fit (a bundle from another system, a
    // firmware update): the start failure says to use it.
    m_resetFirmwareButton = new QPushButton(tr("Reset Firmware Settings…"));
    m_resetFirmwareButton->setObjectName(QStringLiteral("resetFirmwareButton"));
    m_resetFirmwareButton->setToolTip(
        tr("Rebuild the firmware's settings (EFI variables) from the firmware's defaults"));
    // The stretch after the button takes the spare width, so the button keeps its natural size in
    // a row that spans the form.
    auto* firmwareRow = new QWidget;
    auto* firmwareLayout = new QHBoxLayout(firmwareRow);
    firmwareLayout->setContentsMargins(0, 0, 0, 0);
    firmwareLayout->addWidget(m_resetFirmwareButton);
    firmwareLayout->addStretch(1);
    status->addWideRow(firmwareRow);
    connect(m_resetFirmwareButton, &QPushButton::clicked, this,
            &VMDetailView::confirmResetFirmware);
    layout->addWidget(status);

    // Built for every machine and then hidden by render where showsInstallerSection says no, since
    // a change of the listing can make it appear later without building the form again.
    m_installerSection = new FormSection(tr("Installer"), content);
    m_installerSection->setObjectName(QStringLiteral("installerSection"));
    m_mediaValue = valueLabel("mediaValue");
    m_installerSection->addRow(QStringLiteral("opticaldisc"), tr("Media"), m_mediaValue);
    m_ejectButton = new QPushButton(symbols::icon(QStringLiteral("eject")), tr("Eject Installer"));
    m_ejectButton->setObjectName(QStringLiteral("ejectInstallerButton"));
    m_reattachButton =
        new QPushButton(symbols::icon(QStringLiteral("opticaldisc")), tr("Reattach Installer"));
    m_reattachButton->setObjectName(QStringLiteral("reattachInstallerButton"));
    auto* buttons = new QWidget;
    auto* buttonRow = new QHBoxLayout(buttons);
    buttonRow->setContentsMargins(0, 0, 0, 0);
    buttonRow->addWidget(m_ejectButton);
    buttonRow->addWidget(m_reattachButton);
    buttonRow->addStretch(1);
    m_installerSection->addWideRow(buttons);
    layout->addWidget(m_installerSection);

    m_sharingSection = new FormSection(tr("Sharing"), content);
    m_sharingSection->setObjectName(QStringLiteral("sharingSection"));
    m_sharedFolderValue = valueLabel("sharedFolderValue");
    m_sharedFolderValue->setWordWrap(true);
    // Held in a box of its own, as the mount command is: straight in the form, a wrapped
    // label keeps the height of one line and its second line is cut off.
    auto* folder = new QWidget;
    auto* folderRow = new QHBoxLayout(folder);
    folderRow->setContentsMargins(0, 0, 0, 0);
    folderRow->addWidget(m_sharedFolderValue, 1);
    m_sharingSection->addRow(QStringLiteral("folder"), tr("Folder"), folder);
    m_mountCommandValue = valueLabel("mountCommandValue");
    m_mountCommandValue->setWordWrap(true);
    m_mountCommandValue->setToolTip(tr("Run this in the guest to reach the folder"));
    m_copyMountButton = new QPushButton(symbols::icon(QStringLiteral("doc.on.doc")), tr("Copy"));
    m_copyMountButton->setObjectName(QStringLiteral("copyMountCommandButton"));
    m_copyMountButton->setToolTip(tr("Copy the mount command"));
    // This box, not the label in it, is the widget the form knows as the row. render reaches it as
    // the label's parentWidget to hide the row, so the label has to stay a direct child of the
    // box.
    auto* mount = new QWidget;
    auto* mountRow = new QHBoxLayout(mount);
    mountRow->setContentsMargins(0, 0, 0, 0);
    mountRow->addWidget(m_mountCommandValue, 1);
    mountRow->addWidget(m_copyMountButton, 0, Qt::AlignTop);
    m_sharingSection->addRow(QStringLiteral("pc"), tr("Mount"), mount);
    m_forwardsValue = valueLabel("portForwardsValue");
    // A forward not allowed yet says so on its line, which is wider than the pane at its
    // first size.
    m_forwardsValue->setWordWrap(true);
    auto* forwardsButton = m_forwardsButton = new QPushButton(tr("Port Forwarding…"));
    forwardsButton->setObjectName(QStringLiteral("portForwardingButton"));
    forwardsButton->setToolTip(tr("Change the forwarded ports, also while the machine runs"));
    m_allowForwardsButton = new QPushButton(tr("Allow Forwards"));
    m_allowForwardsButton->setObjectName(QStringLiteral("allowForwardsButton"));
    m_allowForwardsButton->setToolTip(
        tr("Open the ports these settings brought with them, which weren\u2019t added on this "
           "computer"));
    auto* forwardsButtons = new QHBoxLayout;
    forwardsButtons->setContentsMargins(0, 0, 0, 0);
    forwardsButtons->addWidget(forwardsButton);
    forwardsButtons->addWidget(m_allowForwardsButton);
    forwardsButtons->addStretch(1);
    // The lines and their two buttons are stacked in one box because a form row is given a single
    // value widget. The text can then grow by a line for each forward and push the buttons down.
    auto* forwards = new QWidget;
    auto* forwardsColumn = new QVBoxLayout(forwards);
    forwardsColumn->setContentsMargins(0, 0, 0, 0);
    forwardsColumn->addWidget(m_forwardsValue);
    forwardsColumn->addLayout(forwardsButtons);
    m_sharingSection->addRow(QStringLiteral("network"), tr("Ports"), forwards);
    layout->addWidget(m_sharingSection);
    // The section gets the listing now, and again from each render. Its callback goes to
    // snapshotsChanged, which drops the kept instance and reloads the library.
    m_snapshotsSection = new SnapshotsSection(content);
    m_snapshotsSection->setListing(m_listing);
    m_snapshotsSection->setOnChange([this] { snapshotsChanged(); });
    layout->addWidget(m_snapshotsSection);
    // Takes the height left over, so that the sections stay together at the top when the pane is
    // taller than they are.
    layout->addStretch(1);

    connect(m_copyMountButton, &QPushButton::clicked, this, &VMDetailView::copyMountCommand);
    connect(forwardsButton, &QPushButton::clicked, this, &VMDetailView::presentPortForwards);
    connect(m_allowForwardsButton, &QPushButton::clicked, this, &VMDetailView::allowForwards);

    connect(m_ejectButton, &QPushButton::clicked, this, &VMDetailView::confirmEject);
    connect(m_reattachButton, &QPushButton::clicked, this, &VMDetailView::reattach);
}

// The comparison has to be made before the assignment, after which the two would be equal in any
// case. An equal listing needs no drawing here, because changes of the run state arrive through
// the instance's own signals.
void VMDetailView::setListing(const VMListing& listing) {
    const bool same = listing == m_listing;
    m_listing = listing;
    if (same) return;
    observeInstance();  // a folder that moved has its instance under the new URL
    render();
}

// Gives a null pointer when the runner keeps no instance for the bundle, which callers have to
// test. The shared pointer also keeps the instance alive for as long as the caller holds it, even
// if the runner drops it in the meantime.
std::shared_ptr<VMInstance> VMDetailView::keptInstance() const {
    return m_environment.runner.instances().value(m_listing.bundle.url);
}

// A machine without a kept instance still has a state, worked out from its bundle, so a suspended
// machine can be told from a stopped one before anything is started.
VMRunState VMDetailView::currentState() const {
    const auto instance = keptInstance();
    return instance ? instance->state() : VMInstance::restingStateOf(m_listing.bundle);
}

// Worked out anew on each call and never stored. A method that checks it when its action fires
// therefore judges the machine as it is then, not as it was when the pane was last drawn.
VMActions VMDetailView::offeredActions() const {
    return actionsOffered(currentState(), m_listing.bundle.hasSavedState());
}

// Moves the three connections from the instance watched so far to the one now kept. The early
// return keeps repeated calls from connecting twice, which would draw the pane twice for each
// signal. With no instance there is no live connection, so the test falls through and the
// disconnects simply have nothing to undo.
void VMDetailView::observeInstance() {
    const auto instance = keptInstance();
    if (instance.get() == m_observedInstance.data() && m_instanceConnection) return;
    disconnect(m_instanceConnection);
    disconnect(m_elsewhereConnection);
    disconnect(m_snapshotConnection);
    m_observedInstance = instance.get();
    if (instance) {
        m_instanceConnection =
            connect(instance.get(), &VMInstance::stateChanged, this, &VMDetailView::render);
        m_elsewhereConnection =
            connect(instance.get(), &VMInstance::runsElsewhereChanged, this, &VMDetailView::render);
        // A snapshot another program asked this one for shows at once.
        m_snapshotConnection = connect(instance.get(), &VMInstance::snapshotsChanged,
                                       m_snapshotsSection, &SnapshotsSection::refresh);
    }
}

// While the install is pending the section shows even if the file is gone, so that render can
// report it as missing. Once it is no longer pending, the section is there only to offer the
// installer again, so a file that no longer exists hides it. With needsInstall false and the file
// deleted, the result is false.
bool VMDetailView::showsInstallerSection() const {
    const VMMetadata& m = m_listing.metadata;
    if (m.guestOS != GuestOS::linux || !m.installerMediaPath) return false;
    return m.needsInstall || QFileInfo::exists(*m.installerMediaPath);
}

// Brings the whole pane in line with the listing and the present state, and may be called at any
// time. The widgets outlive each call, so whatever one state sets has to be set back for the
// others: a condition added here needs both its outcomes handled.
void VMDetailView::render() {
    const VMMetadata& m = m_listing.metadata;
    const bool isLinux = m.guestOS == GuestOS::linux;
    const VMRunState state = currentState();
    const VMActions offered = offeredActions();
    const auto instance = keptInstance();
    // Filled only for an active machine that another program runs. The rest of the method takes an
    // empty value to mean that no other program is involved.
    const QString elsewhere = instance && state.isActive() ? instance->runsElsewhere() : QString();
    window()->setWindowTitle(QStringLiteral("Halvern"));

    // Resume, for a machine whose saved state waits (suspended, or a resume that failed).
    const bool resumes = offered.testFlag(VMAction::discardSavedState);
    // Run also opens the window of a machine another program runs, to look on.
    m_runAction->setVisible(offered.testFlag(VMAction::start) || !elsewhere.isEmpty());
    m_runAction->setToolTip(resumes ? tr("Resume this virtual machine where it was suspended")
                                    : tr("Start this virtual machine and open its window"));
    // While the guest takes its time, asking again must stay possible.
    m_shutDownAction->setVisible(offered.testFlag(VMAction::shutDown) ||
                                 (instance && instance->isWaitingForGuestShutdown()));
    m_suspendAction->setVisible(offered.testFlag(VMAction::suspend));
    m_forceStopAction->setVisible(offered.testFlag(VMAction::forceStop));
    m_discardAction->setVisible(resumes);
    // Edit stays available to a suspended machine, to say why it can't be done.
    const QString editRefusal = resumes ? savedStateRefusal(VMAction::edit, m.name) : QString();
    // A suspended machine may not be offered the edit, yet its refusal text keeps the action
    // enabled. presentEdit then shows that refusal instead of the sheet.
    m_editAction->setEnabled(offered.testFlag(VMAction::edit) || !editRefusal.isEmpty());
    m_deleteAction->setEnabled(offered.testFlag(VMAction::remove));
    // Follows the edit offer alone, since presentDuplicate has no refusal to show and would do
    // nothing when clicked.
    m_duplicateAction->setEnabled(offered.testFlag(VMAction::edit));

    m_nameValue->setText(m.name);
    m_guestOSValue->setText(guest_os::displayName(m.guestOS));
    m_computeValue->setText(machine_form::cpuCountLabel(m.cpuCount));
    m_memoryValue->setText(machine_form::memorySizeText(m.memorySizeInBytes));
    m_storageValue->setText(machine_form::diskSizeText(m_listing));
    m_displayValue->setText(machine_form::displaySizeText(m));
    m_resolutionValue->setText(machine_form::resolutionModeText(m.dynamicResolution));
    m_resourcesSection->setRowVisible(m_resolutionValue, isLinux);

    const RunStatePresentation presentation = RunStatePresentation::of(state);
    m_stateValue->setText(elsewhere.isEmpty()
                              ? presentation.text
                              : tr("%1 \u2014 in %2").arg(presentation.text, elsewhere));
    m_stateLabel->setSymbol(presentation.symbol);

    m_snapshotsSection->setListing(m_listing);
    // Whatever state allows editing the settings also allows changing the snapshots, so one offer
    // decides both.
    m_snapshotsSection->setChangesAllowed(offered.testFlag(VMAction::edit));
    SnapshotsSection::LiveTake liveTake;
    // The two ways of taking a snapshot exclude each other: where editing is offered, the section
    // changes the bundle itself and needs no live take. The function then stays empty, and passing
    // it on below clears one left from an earlier render.
    if (offered.testFlag(VMAction::takeSnapshot) && !offered.testFlag(VMAction::edit)) {
        liveTake = [this](const QString& name, bool includeMemory,
                          std::function<void(const std::optional<QString>&)> done) {
            // The instance is looked up when the snapshot is asked for, not captured at drawing
            // time, because the machine may stop while the user is still typing a name. Both paths
            // have to lead to done, which is how the section learns that the take is over.
            if (const auto instance = keptInstance()) {
                instance->takeSnapshot(name, includeMemory, std::move(done));
            } else {
                done(tr("The virtual machine has stopped."));
            }
        };
    }
    m_snapshotsSection->setLiveTake(std::move(liveTake));

    m_resetFirmwareButton->setVisible(isLinux);
    m_resetFirmwareButton->setEnabled(offered.testFlag(VMAction::edit));

    const bool installer = showsInstallerSection();
    m_installerSection->setVisible(installer);
    // The path is optional, and showsInstallerSection has already made sure it is set. It may be
    // dereferenced inside this branch only.
    if (installer) {
        // A missing file shows as missing here, before a start fails on it.
        const QString& path = *m.installerMediaPath;
        const bool present = QFileInfo::exists(path);
        const QString fileName = QFileInfo(path).fileName();
        // The notes add up: for /isos/a.iso, deleted and not yet allowed for this bundle, the text
        // is "a.iso (missing)" followed by the note that it isn't used until chosen in Edit. The
        // tooltip keeps the full path.
        QString media = present ? fileName : tr("%1 (missing)").arg(fileName);
        if (m.needsInstall && !local_choices::allowsInstaller(m_listing.bundle.url, path))
            media += tr(" \u2014 not used until you choose it in Edit");
        m_mediaValue->setText(media);
        m_mediaValue->setToolTip(path);
        // The palette is reset first, or a file that has come back would stay in the error colour
        // of an earlier render.
        m_mediaValue->setPalette(QPalette());
        if (!present) palette_roles::makeError(m_mediaValue);
        // needsInstall picks exactly one of the two buttons, so they never show together.
        m_ejectButton->setVisible(m.needsInstall);
        m_reattachButton->setVisible(!m.needsInstall);
        const QString waits =
            resumes ? savedStateRefusal(VMAction::changeInstaller, m.name) : QString();
        // Both buttons get the same state although only one shows. The tooltip gives the reason
        // while a saved state is waiting, and is emptied otherwise so that an old reason doesn't
        // linger.
        for (QPushButton* button : {m_ejectButton, m_reattachButton}) {
            button->setEnabled(offered.testFlag(VMAction::changeInstaller));
            button->setToolTip(waits);
        }
    }

    // Sharing reaches into a running guest: Linux machines only, the one kind that runs here.
    m_sharingSection->setVisible(isLinux);
    if (m.sharedFolder) {
        QString folder = m.sharedFolder->path;
        if (m.sharedFolder->readOnly) folder += tr(" (read-only)");
        // The missing permission is reported before a missing folder, and only one of the two is
        // added. A read-only folder that is neither allowed nor present reads as its path,
        // "(read-only)" and the note about Edit; whether it exists is checked only once it is
        // allowed.
        if (!local_choices::allowsSharedFolder(m_listing.bundle.url, *m.sharedFolder))
            folder += tr(" — not shared until you choose it in Edit");
        else if (!QFileInfo(m.sharedFolder->path).isDir())
            folder += tr(" — missing");
        m_sharedFolderValue->setText(folder);
        m_mountCommandValue->setText(shared_folder::mountCommand(*m.sharedFolder));
    } else {
        m_sharedFolderValue->setText(tr("None"));
    }
    // Without a shared folder the label keeps the command of an earlier one, so the row has to be
    // hidden along with it.
    m_sharingSection->setRowVisible(m_mountCommandValue->parentWidget(),
                                    m.sharedFolder.has_value());
    const std::vector<PortForward> allowed =
        local_choices::allowedForwards(m_listing.bundle.url, m.portForwards);
    QStringList forwards;
    // Lists each forward in the order of the settings, whether open or not, one to a line. One
    // that is not among the allowed forwards carries the note.
    for (const PortForward& forward : m.portForwards) {
        const bool open = std::find(allowed.begin(), allowed.end(), forward) != allowed.end();
        forwards << port_forward::description(forward) +
                        (open ? QString() : tr(" \u2014 not open until you allow it"));
    }
    m_forwardsValue->setText(forwards.isEmpty() ? tr("None") : forwards.join(QLatin1Char('\n')));
    // Compares counts only: 3 listed and 2 allowed shows the button, 3 and 3 or none at all hides
    // it.
    m_allowForwardsButton->setVisible(allowed.size() < m.portForwards.size());
    // The program that runs the machine owns its open forwards.
    m_forwardsButton->setEnabled(offered.testFlag(VMAction::changePortForwards) &&
                                 elsewhere.isEmpty());
    // Comes last, so that whoever listens finds the actions and labels already in their new state.
    emit rendered();
}

// Builds the command from the listing and not from the label, whose text may belong to a folder no
// longer shared. Without a shared folder the clipboard is left alone.
void VMDetailView::copyMountCommand() {
    if (m_listing.metadata.sharedFolder)
        QGuiApplication::clipboard()->setText(
            shared_folder::mountCommand(*m_listing.metadata.sharedFolder));
}

// Does nothing while a dialog is open. It also tests the button's own enabled state, so a call
// from elsewhere keeps to the rule render applied, including the one about a machine run by
// another program.
void VMDetailView::presentPortForwards() {
    if (m_forwardsDialog || !m_forwardsButton->isEnabled()) return;
    auto* dialog = new PortForwardsDialog(m_environment, m_listing, this);
    m_forwardsDialog = dialog;
    dialog->open();
}

// The answer may arrive after this pane has been replaced, so the callback holds a guarded pointer
// and returns when it has become null. The button is off meanwhile, to keep a second request from
// starting, and the callback has to turn it on again because render sets only its visibility. The
// pane is drawn after a failure too, so the lines show what is allowed by then.
void VMDetailView::allowForwards() {
    m_allowForwardsButton->setEnabled(false);
    QPointer<VMDetailView> self(this);
    port_forwarding::allowListed(m_environment.library, m_environment.runner, m_listing,
                                 [self](const std::optional<Error>& error) {
                                     if (!self) return;
                                     self->m_allowForwardsButton->setEnabled(true);
                                     if (error)
                                         confirmation::inform(
                                             self, QStringLiteral("allowForwardsFailedDialog"),
                                             tr("The forwards couldn\u2019t be allowed."),
                                             error->localizedDescription());
                                     self->render();
                                 });
}

// Uses the same conditions as render does for the button, so other callers get the same answer.
// needsInstall separates it from offersReattach: at most one of them is true.
bool VMDetailView::offersEject() const {
    return showsInstallerSection() && m_listing.metadata.needsInstall &&
           offeredActions().testFlag(VMAction::changeInstaller);
}

bool VMDetailView::offersReattach() const {
    return showsInstallerSection() && !m_listing.metadata.needsInstall &&
           offeredActions().testFlag(VMAction::changeInstaller);
}

// Asks the runner for the instance of this listing, not for the kept one, since none may be kept
// before the first start. Opening the window is optional: where the environment has no
// openRunnerWindow, the machine is started without it.
void VMDetailView::run() {
    const auto instance = m_environment.runner.instance(m_listing);
    instance->start();
    if (m_environment.openRunnerWindow) m_environment.openRunnerWindow(m_listing.bundle.url);
}

// With no kept instance there is nothing to ask. A repeated request is expected here, as render
// keeps the action visible while the guest is still shutting down.
void VMDetailView::shutDown() {
    if (const auto instance = keptInstance()) instance->requestStop();
}

void VMDetailView::suspend() {
    if (const auto instance = keptInstance()) instance->suspend();
}

// The instance is taken from the runner by listing, because a suspended machine may have none
// kept. Nothing is touched until the user agrees.
void VMDetailView::confirmDiscardSavedState() {
    if (m_discardDialog || !offeredActions().testFlag(VMAction::discardSavedState)) return;
    m_discardDialog = confirmation::askDiscardSavedState(
        this, QStringLiteral("confirmDiscardSavedStateDialog"), m_listing.metadata.name, [this] {
            try {
                m_environment.runner.instance(m_listing)->discardSavedState();
            } catch (const Error& error) {
                confirmation::inform(this, QStringLiteral("discardFailedDialog"),
                                     tr("The saved state couldn\u2019t be discarded."),
                                     error.localizedDescription());
            }
            // Reached after success and failure alike: what is offered depends on whether the
            // bundle still has its saved state, so the actions have to be worked out again.
            render();
        });
}

// The instance is looked up when the user agrees, not when the question opens. If the machine has
// stopped in between and its instance is gone, there is nothing left to power off.
void VMDetailView::confirmForceStop() {
    if (m_forceStopDialog) return;
    m_forceStopDialog = confirmation::askForceStop(this, QStringLiteral("confirmForceStopDialog"),
                                                   m_listing.metadata.name, [this] {
                                                       if (const auto instance = keptInstance())
                                                           instance->forceStop();
                                                   });
}

// Checks the offer again, as the state may have changed since the action was last enabled. The
// last callback leads to confirmPermanentDelete, which asks a question of its own, so agreeing to
// the Trash is never taken as agreeing to a permanent deletion.
void VMDetailView::confirmDelete() {
    if (m_deleteDialog || !offeredActions().testFlag(VMAction::remove)) return;
    m_deleteDialog = confirmation::askMoveToTrash(
        this, m_listing.metadata.name,
        tr("The virtual machine and its disk image move to the Trash. You can restore them "
           "until you empty it."),
        tr("The virtual machine was left where it is."),
        [this] { m_environment.library.moveToTrash(m_listing); },
        [this] { confirmPermanentDelete(); });
}

// Keeps its own dialog pointer apart from m_deleteDialog, because it is reached from that first
// question, whose dialog may still exist at that moment.
void VMDetailView::confirmPermanentDelete() {
    if (m_permanentDeleteDialog) return;
    m_permanentDeleteDialog = confirmation::askPermanentDelete(
        this, m_listing.metadata.name,
        tr("This volume doesn't support the Trash. Permanently deleting the virtual machine and "
           "its disk image can't be undone."),
        [this] { m_environment.library.deletePermanently(m_listing); });
}

// offersEject is tested again here, so the question can't open for a machine whose installer may
// not be changed, whoever calls.
void VMDetailView::confirmEject() {
    if (m_ejectDialog || !offersEject()) return;
    m_ejectDialog = confirmation::ask(
        this, QStringLiteral("confirmEjectDialog"), tr("Eject installer media?"),
        tr("The VM will boot from its disk from now on. Your installer file is not deleted."),
        tr("Eject Installer"), confirmation::Role::normal, [this] { eject(); });
}

// Opens only where editing is offered, the same test by which render enables the button, and only
// one question at a time. The work itself waits in resetFirmware until the user agrees.
void VMDetailView::confirmResetFirmware() {
    if (m_resetFirmwareDialog || !offeredActions().testFlag(VMAction::edit)) return;
    m_resetFirmwareDialog = confirmation::ask(
        this, QStringLiteral("confirmResetFirmwareDialog"),
        tr("Reset the firmware settings of %1?").arg(confirmation::quoted(m_listing.metadata.name)),
        tr("The firmware's variables, such as its boot entries, go back to their defaults. The "
           "disk and everything on it stay as they are."),
        tr("Reset Firmware Settings"), confirmation::Role::destructive,
        [this] { resetFirmware(); });
}

void VMDetailView::resetFirmware() {
    try {
        VMConfigurationBuilder(m_environment.runner.engine()).resetFirmwareSettings(m_listing);
    } catch (const Error& error) {
        // The message is shown from the event loop, after the handler of the question that led
        // here has returned, not from inside it. The sentence is copied into the callback because
        // the error ends with the catch block, and with this pane as the context the message is
        // dropped if the pane goes first.
        QTimer::singleShot(0, this, [this, sentence = error.localizedDescription()] {
            confirmation::inform(this, QStringLiteral("resetFirmwareFailedDialog"), sentence,
                                 tr("The firmware settings were left as they were."));
        });
    }
}

// The instance is dropped only when the library reports that the eject succeeded; otherwise it
// stays, as there are no new settings to read. After the library call only the two locals are
// used, never a member.
void VMDetailView::eject() {
    // The library's reload may replace this pane: keep what is needed after it.
    const QUrl url = m_listing.bundle.url;
    VMRunner& runner = m_environment.runner;
    // An instance keeps the settings it was made with: the next start must read the new ones.
    if (m_environment.library.ejectInstaller(m_listing)) runner.removeInstance(url);
}

// Runs straight from its button without a question, so the offer is checked here. The URL and the
// runner are taken beforehand for the same reason as in eject. When the library throws, the method
// ends before the kept instance is touched.
void VMDetailView::reattach() {
    if (!offersReattach()) return;
    const QUrl url = m_listing.bundle.url;
    VMRunner& runner = m_environment.runner;
    try {
        m_environment.library.reattachInstaller(m_listing);
    } catch (const Error&) {
        return;
    }
    // Also drop the kept instance, so the next start attaches the installer again.
    if (!runner.isRunning(url)) runner.removeInstance(url);
}

// Has three outcomes: the sheet where editing is offered, the refusal where only a saved state
// stands in the way, and nothing in any other state, such as a machine that is running. An open
// sheet or an open refusal blocks a second one.
void VMDetailView::presentEdit() {
    if (m_editSheet || m_editRefusal) return;
    const VMActions offered = offeredActions();
    if (!offered.testFlag(VMAction::edit) && !offered.testFlag(VMAction::discardSavedState)) return;
    if (!offered.testFlag(VMAction::edit)) {
        m_editRefusal =
            confirmation::inform(this, QStringLiteral("editRefusedDialog"),
                                 tr("%1 can\u2019t be edited while it is suspended.")
                                     .arg(confirmation::quoted(m_listing.metadata.name)),
                                 savedStateRefusal(VMAction::edit, m_listing.metadata.name));
        return;
    }
    auto* sheet = new EditVMSheet(m_environment, m_listing, m_selection, this);
    m_editSheet = sheet;
    sheet->open();
}

// Bound to the edit offer, so a machine whose settings may not be changed isn't copied either. The
// selection binding goes to the sheet, as it does for the edit sheet.
void VMDetailView::presentDuplicate() {
    if (m_duplicateSheet || !offeredActions().testFlag(VMAction::edit)) return;
    auto* sheet = new DuplicateSheet(m_environment, m_listing, m_selection, this);
    m_duplicateSheet = sheet;
    sheet->open();
}

// The kept instance goes before the reload, so whatever the reload draws no longer finds the old
// one. A running machine keeps its instance: without it this pane would fall back to the resting
// state and lose its way to stop the machine. The reload has to stay last, since no member may be
// used after it.
void VMDetailView::snapshotsChanged() {
    const QUrl url = m_listing.bundle.url;
    VMRunner& runner = m_environment.runner;
    // A kept instance still names the old disk and settings: the next start reads them anew.
    if (!runner.isRunning(url)) runner.removeInstance(url);
    // A revert brings back settings; the reload may replace this pane.
    m_environment.library.reload();
}
