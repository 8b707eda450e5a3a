/*
 * Shows a bundle whose settings can't be read and offers to open its folder or delete it. The
 * widgets are built once; render() fills the title, reason and location from m_damaged, which
 * setDamaged replaces. Deletion passes through confirmDelete, which refuses while the bundle is
 * locked and otherwise asks about the Trash, and from there it can go on to a separate question
 * about permanent deletion. The library does the actual removal, from the dialogs' callbacks.
 */
#include "DamagedBundleView.h"

#include "common/ConfirmationDialog.h"
#include "common/Palette.h"
#include "common/Symbols.h"
#include "library/VMLibrary.h"
#include "runtime/BundleLock.h"

#include <QAction>
#include <QDesktopServices>
#include <QFileInfo>
#include <QLabel>
#include <QToolBar>
#include <QVBoxLayout>

namespace {

// Plain text format makes a folder name or reason containing something like "<b>" appear
// literally. The label has no parent yet, so the caller must add it to a layout that belongs to a
// widget.
QLabel* textLabel(const char* objectName) {
    auto* label = new QLabel;
    label->setObjectName(QLatin1String(objectName));
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setWordWrap(true);
    return label;
}

}  // namespace

DamagedBundleView::DamagedBundleView(const Environment& environment, const DamagedBundle& damaged,
                                     QWidget* parent)
    : QWidget(parent), m_environment(environment), m_damaged(damaged) {
    setObjectName(QStringLiteral("damagedBundleView"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* toolbar = new QToolBar(this);
    toolbar->setObjectName(QStringLiteral("damagedToolbar"));
    toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toolbar->setMovable(false);
    m_showInFilesAction =
        toolbar->addAction(symbols::icon(QStringLiteral("folder")), tr("Show in Files"));
    m_showInFilesAction->setObjectName(QStringLiteral("showInFilesAction"));
    m_showInFilesAction->setToolTip(tr("Open the bundle’s folder in the file manager"));
    m_deleteAction = toolbar->addAction(symbols::icon(QStringLiteral("trash")), tr("Delete"));
    m_deleteAction->setObjectName(QStringLiteral("deleteAction"));
    m_deleteAction->setToolTip(tr("Move this bundle to the Trash (Delete)"));
    m_deleteAction->setShortcut(QKeySequence::Delete);
    // The toolbar makes the button when the action is added, so it can be fetched only after that,
    // and the result can be null.
    if (QWidget* button = toolbar->widgetForAction(m_deleteAction)) {
        button->setObjectName(QStringLiteral("deleteActionButton"));
        palette_roles::makeDestructive(button);
    }
    layout->addWidget(toolbar);

    auto* content = new QWidget(this);
    auto* body = new QVBoxLayout(content);
    body->setContentsMargins(20, 16, 20, 20);
    body->setSpacing(10);
    auto* heading = new QHBoxLayout;
    auto* icon = new QLabel(content);
    icon->setObjectName(QStringLiteral("damagedIcon"));
    // Scales with the font: a line height of 16 gives a 32 by 32 icon.
    const int iconSize = fontMetrics().height() * 2;
    icon->setPixmap(symbols::icon(QStringLiteral("exclamationmark.triangle"))
                        .pixmap(iconSize, iconSize, QIcon::Normal));
    m_title = textLabel("damagedTitle");
    QFont titleFont = m_title->font();
    titleFont.setWeight(QFont::DemiBold);
    // A 10 point font becomes 12 point.
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.2);
    m_title->setFont(titleFont);
    heading->addWidget(icon);
    heading->addWidget(m_title, 1);
    body->addLayout(heading);
    // Kept in a local because its text is the same for every damaged bundle, so render() never
    // touches it.
    QLabel* summary = textLabel("damagedSummary");
    summary->setText(
        tr("This machine’s settings can’t be read. It can’t be started or edited "
           "until its Config.json is mended; its other files are left as they are."));
    body->addWidget(summary);
    m_reason = textLabel("damagedReason");
    body->addWidget(m_reason);
    m_location = textLabel("damagedLocation");
    palette_roles::makeSecondary(m_location);
    body->addWidget(m_location);
    // Takes up the spare height so the text stays at the top.
    body->addStretch(1);
    layout->addWidget(content, 1);

    // Reads m_damaged at the click, so it opens the folder set most recently by setDamaged.
    connect(m_showInFilesAction, &QAction::triggered, this,
            [this] { QDesktopServices::openUrl(m_damaged.bundle.url); });
    connect(m_deleteAction, &QAction::triggered, this, &DamagedBundleView::confirmDelete);
    render();
}

// Lets the owner refresh this pane in place after a reload instead of building a new one. Equal
// data returns early and leaves the labels untouched.
void DamagedBundleView::setDamaged(const DamagedBundle& damaged) {
    if (damaged == m_damaged) return;
    m_damaged = damaged;
    render();
}

// The title is the last part of the path: "/vms/Test" shows as "Test", with the full path in the
// location label.
void DamagedBundleView::render() {
    m_title->setText(QFileInfo(m_damaged.bundle.path()).fileName());
    m_reason->setText(m_damaged.reason);
    m_location->setText(m_damaged.bundle.path());
}

// Does nothing while its question is already up, so pressing Delete repeatedly doesn't stack
// dialogs.
void DamagedBundleView::confirmDelete() {
    if (m_deleteDialog) return;
    const QString folder = QFileInfo(m_damaged.bundle.path()).fileName();
    // Whatever holds the lock (a copy, an older program running it) still uses these files.
    if (BundleLock::isLocked(m_damaged.bundle.url)) {
        // Only informs and returns, so no deletion is offered for a bundle in use; the user has to
        // choose Delete again later.
        confirmation::inform(
            this, QStringLiteral("bundleInUseDialog"),
            tr("%1 is in use by another program.").arg(confirmation::quoted(folder)),
            tr("Try again once it has finished with it."));
        return;
    }
    // The first callback does the move and the second leads to the permanent question. Both use
    // m_damaged as it is when they run, whereas the folder name in the text is fixed now.
    m_deleteDialog = confirmation::askMoveToTrash(
        this, folder,
        tr("The bundle and everything in it, its disk image included, move to the Trash. You can "
           "restore them until you empty it."),
        tr("The bundle was left where it is."),
        [this] { m_environment.library.moveToTrash(m_damaged); },
        [this] { confirmPermanentDelete(); });
}

// Has its own guard pointer because it is reached from the first dialog's callback, when
// m_deleteDialog may still be set.
void DamagedBundleView::confirmPermanentDelete() {
    if (m_permanentDeleteDialog) return;
    m_permanentDeleteDialog = confirmation::askPermanentDelete(
        this, QFileInfo(m_damaged.bundle.path()).fileName(),
        tr("This volume doesn't support the Trash. Permanently deleting the bundle and its disk "
           "image can't be undone."),
        [this] { m_environment.library.deletePermanently(m_damaged); });
}
