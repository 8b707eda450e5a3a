/*
 * Asks for a name and a way to clone, then has the library create the new bundle and fills it
 * through a callback. duplicate() drives everything: a linked clone is made directly in that
 * callback, while a full copy goes through copy(), which runs a worker thread and waits in a
 * nested event loop. The two threads share three atomics: the worker reports bytes through m_done
 * and m_total, and reject() asks it to stop through m_cancelled. m_copying belongs to the main
 * thread and decides whether Cancel closes the sheet or only stops the copy.
 */
#include "DuplicateSheet.h"

#include "MachineFormWidgets.h"
#include "common/FormSection.h"
#include "common/Palette.h"
#include "library/VMLibrary.h"
#include "runtime/BundleActivity.h"
#include "runtime/BundleLock.h"
#include "runtime/MachineDuplicate.h"

#include <QCheckBox>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <optional>
#include <thread>

DuplicateSheet::DuplicateSheet(const Environment& environment, const VMListing& listing,
                               SelectionBinding selection, QWidget* parent)
    : QDialog(parent),
      m_environment(environment),
      m_listing(listing),
      m_selection(std::move(selection)),
      m_nameField(new QLineEdit),
      m_linkedBox(new QCheckBox(tr("Linked clone"))),
      m_progress(new QProgressBar),
      m_errorLabel(new QLabel) {
    setObjectName(QStringLiteral("duplicateSheet"));
    setWindowTitle(tr("Duplicate Virtual Machine"));
    setWindowModality(Qt::WindowModal);
    // Qt deletes the sheet once it closes, so it has to be created with new and not used
    // afterwards.
    setAttribute(Qt::WA_DeleteOnClose);
    setMinimumWidth(460);

    const machine_form::SheetFrame frame = machine_form::buildSheetFrame(
        this, QStringLiteral("plus.square.on.square"), tr("Duplicate Virtual Machine"),
        tr("Duplicate"), QStringLiteral("duplicateButton"), false);
    m_confirmButton = frame.confirmButton;
    QWidget* form = frame.form->parentWidget();

    QStringList taken;
    for (const VMListing& machine : environment.library.machines()) taken << machine.metadata.name;
    auto* general = new FormSection({}, form);
    m_nameField->setObjectName(QStringLiteral("nameField"));
    m_nameField->setText(machine_duplicate::nameFor(listing.metadata.name, taken));
    m_nameField->setAccessibleName(tr("Name"));
    general->addRow(QStringLiteral("tag"), tr("Name"), m_nameField);
    m_linkedBox->setObjectName(QStringLiteral("linkedCloneBox"));
    general->addWideRow(m_linkedBox);
    auto* linkedCaption = new QLabel(
        tr("Made at once: the clone shares this machine's disk as it is now, read-only, and "
           "keeps its own changes apart. Otherwise the disk is copied."));
    linkedCaption->setWordWrap(true);
    palette_roles::makeSecondary(linkedCaption);
    general->addWideRow(linkedCaption);
    m_progress->setObjectName(QStringLiteral("copyProgress"));
    // The bar counts in thousandths because QProgressBar takes int values, which byte counts of a
    // disk could overflow.
    m_progress->setRange(0, 1000);
    m_progress->setVisible(false);
    general->addWideRow(m_progress);
    frame.form->addWidget(general);
    m_errorLabel->setObjectName(QStringLiteral("errorLabel"));
    m_errorLabel->setWordWrap(true);
    m_errorLabel->setStyleSheet(QStringLiteral("color: %1").arg(palette_roles::errorColor.name()));
    m_errorLabel->setVisible(false);
    frame.form->addWidget(m_errorLabel);

    connect(frame.cancelButton, &QPushButton::clicked, this, &DuplicateSheet::reject);
    connect(m_confirmButton, &QPushButton::clicked, this, &DuplicateSheet::duplicate);
}

QString DuplicateSheet::name() const { return m_nameField->text().trimmed(); }

// Escape and the window's close button arrive here too, so neither can destroy the sheet while
// copy() is still on the stack.
void DuplicateSheet::reject() {
    // Cancel during a copy stops it; the sheet closes once the copy has cleaned up.
    if (m_copying) {
        m_cancelled = true;
        return;
    }
    QDialog::reject();
}

void DuplicateSheet::showError(const QString& message) {
    m_errorLabel->setText(message);
    m_errorLabel->setVisible(true);
}

// Blocks its caller until the worker has ended, which is why the lambda may hold draft, name and
// the locals by reference.
void DuplicateSheet::copy(const VMBundle& draft, const QString& name) {
    // The copy runs on a thread of its own; this one keeps the window (and Cancel) alive.
    std::optional<Error> failure;
    QEventLoop loop;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, this, [this] {
        // Read once, so the zero test and the division see the same total. With 3 GB of 12 GB done
        // the bar gets 250 of 1000; before the first report the total is 0 and so is the bar.
        const uint64_t total = m_total;
        m_progress->setValue(total ? int(m_done * 1000 / total) : 0);
    });
    ticker.start(100);
    std::thread worker([&, source = m_listing.bundle] {
        try {
            machine_duplicate::copyMachine(source, draft, name,
                                           [this](uint64_t done, uint64_t total) {
                                               // Runs on the worker, so it touches only atomics and
                                               // no widgets. A cancel takes effect at the next
                                               // progress report.
                                               m_done = done;
                                               m_total = total;
                                               return !m_cancelled;
                                           });
        } catch (const Error& error) {
            failure = error;
        }
        // Queued, so a worker that finishes before exec() starts still ends the loop: the event
        // waits until the loop runs.
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();
    // An exception must not leave the thread function, so it is stored and thrown again here,
    // after join() has made it readable. createBundle() then sees it as a failure of its own
    // callback.
    if (failure) throw *failure;
}

void DuplicateSheet::duplicate() {
    if (m_copying) return;
    const QString newName = name();
    if (newName.isEmpty()) {
        showError(tr("Enter a name."));
        return;
    }
    m_errorLabel->setVisible(false);
    const VMBundle source = m_listing.bundle;
    VMLibrary& library = m_environment.library;
    std::optional<VMBundle> made;
    try {
        if (m_linkedBox->isChecked()) {
            made = library.createBundle(newName, [&](const VMBundle& draft) {
                machine_duplicate::linkMachine(source, draft, newName);
            });
        } else {
            // Not started while its files are copied.
            const bundle_activity::Record busy(source.url, bundle_activity::Activity::cloning);
            const auto lock = BundleLock::tryAcquire(source.url);
            if (!lock) {
                showError(bundle_activity::busyRefusal(source.url, m_listing.metadata.name));
                return;
            }
            // Set only once the lock is held, so a refusal leaves the sheet usable. m_cancelled is
            // cleared because a copy that failed for another reason may have left it set.
            m_copying = true;
            m_cancelled = false;
            m_nameField->setEnabled(false);
            m_linkedBox->setEnabled(false);
            m_confirmButton->setEnabled(false);
            m_progress->setValue(0);
            m_progress->setVisible(true);
            made =
                library.createBundle(newName, [&](const VMBundle& draft) { copy(draft, newName); });
        }
    } catch (const Error& error) {
        const bool cancelled = machine_duplicate::isCancellation(error);
        m_copying = false;
        if (cancelled) {
            QDialog::reject();
            return;
        }
        m_nameField->setEnabled(true);
        m_linkedBox->setEnabled(true);
        m_confirmButton->setEnabled(true);
        m_progress->setVisible(false);
        showError(error.localizedDescription());
        return;
    }
    m_copying = false;
    library.reload();
    if (m_selection.set) m_selection.set(made->url);
    accept();
}
