/*
 * Lists a machine's snapshots and carries out taking, reverting and deleting them. refresh reads
 * the bundle into m_snapshots and rebuilds the tree from it; a row carries just the snapshot's
 * identifier, which selected() turns back into an entry. Taking from a stopped machine and
 * reverting run at once through perform, deleting runs on a worker thread through
 * performInBackground and finishBackground, and taking from a running machine goes to the owner's
 * m_liveTake. Each path goes through refresh when it is done, and updateButtons derives what may
 * be clicked from m_changesAllowed, m_liveTake, m_taking, m_worker and the selection.
 */
#include "SnapshotsSection.h"

#include "library/Error.h"

#include "common/ConfirmationDialog.h"
#include "common/Palette.h"
#include "common/Symbols.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QProgressDialog>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

/// Stays until the work behind it ends: closing it would let the machine be started while its
/// disk is being rewritten.
class WorkInProgressDialog : public QProgressDialog {
public:
    WorkInProgressDialog(const QString& text, QWidget* parent)
        : QProgressDialog(text, QString(), 0, 0, parent) {
        setWindowFlag(Qt::WindowCloseButtonHint, false);
    }

protected:
    // Escape ends up in reject, so it does nothing here. The dialog goes away when
    // finishBackground deletes it, which needs neither reject nor a close event.
    void reject() override {}
    void closeEvent(QCloseEvent* event) override { event->ignore(); }
};

}  // namespace

SnapshotsSection::SnapshotsSection(QWidget* parent) : FormSection(tr("Snapshots"), parent) {
    setObjectName(QStringLiteral("snapshotsSection"));

    m_list = new QTreeWidget;
    m_list->setObjectName(QStringLiteral("snapshotList"));
    m_list->setColumnCount(3);
    m_list->setHeaderLabels({tr("Name"), tr("Date"), tr("Contents")});
    m_list->setRootIsDecorated(false);
    m_list->setUniformRowHeights(true);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    m_list->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    m_list->header()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    m_list->header()->setStretchLastSection(false);
    m_list->setMinimumHeight(110);
    addWideRow(m_list);

    m_emptyLabel =
        new QLabel(tr("No snapshots. A snapshot keeps the disk, the firmware settings "
                      "and the settings as they are now, to come back to later."));
    m_emptyLabel->setObjectName(QStringLiteral("noSnapshotsLabel"));
    m_emptyLabel->setWordWrap(true);
    palette_roles::makeSecondary(m_emptyLabel);
    addWideRow(m_emptyLabel);

    m_takeButton = new QPushButton(symbols::icon(QStringLiteral("camera")), tr("Take Snapshot…"));
    m_takeButton->setObjectName(QStringLiteral("takeSnapshotButton"));
    m_revertButton = new QPushButton(tr("Revert…"));
    m_revertButton->setObjectName(QStringLiteral("revertSnapshotButton"));
    m_deleteButton = new QPushButton(tr("Delete…"));
    m_deleteButton->setObjectName(QStringLiteral("deleteSnapshotButton"));
    auto* buttons = new QWidget;
    auto* row = new QHBoxLayout(buttons);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(m_takeButton);
    row->addStretch(1);
    row->addWidget(m_revertButton);
    row->addWidget(m_deleteButton);
    addWideRow(buttons);

    connect(m_takeButton, &QPushButton::clicked, this, &SnapshotsSection::presentTake);
    connect(m_revertButton, &QPushButton::clicked, this, &SnapshotsSection::confirmRevert);
    connect(m_deleteButton, &QPushButton::clicked, this, &SnapshotsSection::confirmDelete);
    connect(m_list, &QTreeWidget::itemSelectionChanged, this, &SnapshotsSection::updateButtons);
}

SnapshotsSection::~SnapshotsSection() {
    // m_worker is set just between performInBackground and finishBackground, so this blocks only
    // while a deletion runs or its end hasn't been handled yet.
    if (m_worker) m_worker->wait();
}

void SnapshotsSection::setListing(const VMListing& listing) {
    // Read afresh each time: halvernctl may have changed them meanwhile.
    m_listing = listing;
    refresh();
}

void SnapshotsSection::setChangesAllowed(bool allowed) {
    m_changesAllowed = allowed;
    updateButtons();
}

void SnapshotsSection::setLiveTake(LiveTake take) {
    m_liveTake = std::move(take);
    updateButtons();
}

void SnapshotsSection::refresh() {
    // Taken before m_snapshots changes: selected() points into that vector, and the rows are about
    // to go. The identifier survives both, so the same snapshot is selected again below if it
    // still exists.
    const QString selectedIdentifier = selected() ? selected()->identifier : QString();
    try {
        m_snapshots = VMSnapshots(m_listing.bundle).list();
    } catch (const Error& error) {
        // With nothing in the list, the label below becomes visible and carries the error.
        m_snapshots.clear();
        m_emptyLabel->setText(error.localizedDescription());
    }
    m_list->clear();
    // Newest first: the one a user most often goes back to.
    for (auto it = m_snapshots.rbegin(); it != m_snapshots.rend(); ++it) {
        auto* item = new QTreeWidgetItem(
            m_list, {it->name, QLocale().toString(it->date.toLocalTime(), QLocale::ShortFormat),
                     it->includesMemory ? tr("Disk and memory") : tr("Disk")});
        item->setData(0, Qt::UserRole, it->identifier);
        if (it->identifier == selectedIdentifier) item->setSelected(true);
    }
    m_list->setVisible(!m_snapshots.empty());
    m_emptyLabel->setVisible(m_snapshots.empty());
    updateButtons();
}

// The pointer is into m_snapshots and holds until the next refresh. Null means that no row is
// selected, or that the selected row's identifier is no longer in the list.
const VMSnapshot* SnapshotsSection::selected() const {
    const QList<QTreeWidgetItem*> items = m_list->selectedItems();
    if (items.isEmpty()) return nullptr;
    const QString identifier = items.front()->data(0, Qt::UserRole).toString();
    for (const VMSnapshot& snapshot : m_snapshots) {
        if (snapshot.identifier == identifier) return &snapshot;
    }
    return nullptr;
}

void SnapshotsSection::updateButtons() {
    // A take needs one of two ways, the stopped machine's own or the owner's live take, and
    // neither may overlap a take or deletion under way. So a running machine with a live take set
    // has the button on until m_taking goes up.
    const bool takes = (m_changesAllowed || m_liveTake) && !m_taking && !m_worker;
    m_takeButton->setEnabled(takes);
    m_revertButton->setEnabled(m_changesAllowed && selected() && !m_worker);
    m_deleteButton->setEnabled(m_changesAllowed && selected() && !m_worker);
    const QString whyNot = m_changesAllowed ? QString() : tr("Shut the virtual machine down first");
    m_revertButton->setToolTip(m_changesAllowed ? tr("Go back to the selected snapshot") : whyNot);
    m_deleteButton->setToolTip(m_changesAllowed ? tr("Delete the selected snapshot") : whyNot);
    m_takeButton->setToolTip(
        m_taking ? tr("A snapshot is being taken")
        : takes  ? tr("Keep the disk, firmware settings and settings as they are now")
                 : tr("Wait until the virtual machine runs or has stopped"));
}

// Runs the change on the calling thread, so the window stands still until it ends. A failure goes
// through the same refresh and m_changed as a success. m_changed is the last step because the
// owner's handler may reload the library and replace this pane.
void SnapshotsSection::perform(const std::function<void()>& change, const QString& failureTitle) {
    try {
        change();
    } catch (const Error& error) {
        // Put off to the next turn of the event loop: perform is called from a dialog's own accept
        // handler, and that dialog should be gone before this one opens. With this as context, the
        // call is dropped if the section is destroyed first.
        QTimer::singleShot(0, this, [this, failureTitle, sentence = error.localizedDescription()] {
            confirmation::inform(this, QStringLiteral("snapshotFailedDialog"), failureTitle,
                                 sentence);
        });
    }
    refresh();
    if (m_changed) m_changed();
}

void SnapshotsSection::performInBackground(std::function<void()> change,
                                           const QString& progressText,
                                           const QString& failureTitle) {
    // One thread at a time: a second would overwrite m_worker, and the destructor could no longer
    // wait for the first.
    if (m_worker) return;
    // Shared by the thread's function and the handler below, so it lives as long as either. It
    // needs no lock: the thread writes it before it finishes, and this thread reads it only once
    // finished arrives.
    auto error = std::make_shared<std::optional<QString>>();
    m_worker = QThread::create([change = std::move(change), error] {
        try {
            change();
        } catch (const Error& e) {
            *error = e.localizedDescription();
        }
    });
    m_progress = new WorkInProgressDialog(progressText, window());
    m_progress->setObjectName(QStringLiteral("snapshotProgressDialog"));
    m_progress->setWindowTitle(tr("Snapshots"));
    m_progress->setWindowModality(Qt::ApplicationModal);
    m_progress->setMinimumDuration(0);
    m_progress->setAutoClose(false);
    m_progress->setAutoReset(false);
    // Connected before start, or a quick change could finish unnoticed. As this object lives in
    // the window's thread, the handler runs there and may touch widgets.
    connect(m_worker, &QThread::finished, this,
            [this, error, failureTitle] { finishBackground(*error, failureTitle); });
    updateButtons();
    m_progress->show();
    m_worker->start();
}

void SnapshotsSection::finishBackground(const std::optional<QString>& error,
                                        const QString& failureTitle) {
    // deleteLater, because this runs in answer to the thread object's own signal. m_worker is
    // cleared before refresh, whose updateButtons keeps the buttons off while it is set.
    m_worker->deleteLater();
    m_worker = nullptr;
    if (m_progress) m_progress->deleteLater();
    refresh();
    if (error) {
        confirmation::inform(this, QStringLiteral("snapshotFailedDialog"), failureTitle, *error);
    }
    // Runs after a failure too, and last, because the owner may replace this section in it.
    if (m_changed) m_changed();
}

void SnapshotsSection::presentTake() {
    if (m_takeDialog || m_taking || (!m_changesAllowed && !m_liveTake)) return;
    // Fixed when the dialog opens, so the memory box and the path taken on accept agree even if
    // the machine stops meanwhile.
    const bool live = !m_changesAllowed;
    auto* dialog = new QDialog(this);
    m_takeDialog = dialog;
    dialog->setObjectName(QStringLiteral("takeSnapshotSheet"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setWindowTitle(tr("Take Snapshot"));
    auto* layout = new QVBoxLayout(dialog);
    auto* title =
        new QLabel(tr("Take a snapshot of %1").arg(confirmation::quoted(m_listing.metadata.name)));
    // The machine's name is the user's text: markup in it must show as typed.
    title->setTextFormat(Qt::PlainText);
    layout->addWidget(title);
    auto* form = new QFormLayout;
    auto* name = new QLineEdit(VMSnapshots::defaultName());
    name->setObjectName(QStringLiteral("snapshotNameField"));
    name->selectAll();
    form->addRow(tr("Name:"), name);
    layout->addLayout(form);
    // Only a running machine has memory to keep; reverting to it resumes the machine there.
    auto* memory = new QCheckBox(tr("Include memory"));
    memory->setObjectName(QStringLiteral("includeMemoryCheckBox"));
    memory->setToolTip(tr("Reverting to the snapshot resumes the machine where it was"));
    memory->setVisible(live);
    layout->addWidget(memory);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel);
    QPushButton* take = buttons->addButton(tr("Take Snapshot"), QDialogButtonBox::AcceptRole);
    take->setObjectName(QStringLiteral("confirmButton"));
    take->setDefault(true);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    // name and memory belong to the dialog, which is deleted on close but only once control
    // returns to the event loop, so they can be read here. The done callback may come much later
    // and must not touch them.
    connect(dialog, &QDialog::accepted, this, [this, name, memory, live] {
        const QString text = name->text();
        if (!live) {
            perform([&] { VMSnapshots(m_listing.bundle).take(text); },
                    tr("The snapshot couldn't be taken."));
            return;
        }
        // The owner withdraws the live take when it is no longer offered, and the dialog may have
        // been open across that.
        if (!m_liveTake) return;
        // Set before the call, since done may run inside it: the owner answers at once when the
        // instance is gone. The other way round, m_taking would stay set and block later takes.
        m_taking = true;
        updateButtons();
        // done may arrive after the section was destroyed with its pane; the pointer is null then.
        const QPointer<SnapshotsSection> self(this);
        m_liveTake(text, memory->isChecked(), [self](const std::optional<QString>& error) {
            if (!self) return;
            self->m_taking = false;
            self->refresh();
            if (error) {
                confirmation::inform(self, QStringLiteral("snapshotFailedDialog"),
                                     tr("The snapshot couldn't be taken as asked."), *error);
            }
        });
    });
    dialog->open();
}

void SnapshotsSection::confirmRevert() {
    const VMSnapshot* snapshot = selected();
    if (m_revertDialog || !snapshot || !m_changesAllowed) return;
    // Copied, because a refresh while the question is open replaces m_snapshots and leaves
    // snapshot dangling.
    const QString identifier = snapshot->identifier;
    m_revertDialog = confirmation::ask(
        this, QStringLiteral("confirmRevertSnapshotDialog"),
        tr("Revert %1 to the snapshot %2?")
            .arg(confirmation::quoted(m_listing.metadata.name),
                 confirmation::quoted(snapshot->name)),
        tr("The disk, the firmware settings and the settings go back to the snapshot's. The "
           "current state is lost \u2014 take a snapshot first to keep it."),
        tr("Revert"), confirmation::Role::destructive, [this, identifier] {
            perform([&] { VMSnapshots(m_listing.bundle).revert(identifier); },
                    tr("The virtual machine couldn't be reverted."));
        });
}

void SnapshotsSection::confirmDelete() {
    const VMSnapshot* snapshot = selected();
    if (m_deleteDialog || !snapshot || !m_changesAllowed) return;
    const QString identifier = snapshot->identifier;
    m_deleteDialog = confirmation::ask(
        this, QStringLiteral("confirmDeleteSnapshotDialog"),
        tr("Delete the snapshot %1?").arg(confirmation::quoted(snapshot->name)),
        tr("You can no longer go back to it. The other snapshots and the current state stay as "
           "they are."),
        tr("Delete Snapshot"), confirmation::Role::destructive,
        [this, identifier, name = snapshot->name] {
            // The worker gets its own copy of the bundle: m_listing belongs to this thread, and
            // setListing may replace it while the deletion runs.
            performInBackground(
                [bundle = m_listing.bundle, identifier] { VMSnapshots(bundle).remove(identifier); },
                tr("Deleting the snapshot %1…").arg(confirmation::quoted(name)),
                tr("The snapshot couldn't be deleted."));
        });
}
