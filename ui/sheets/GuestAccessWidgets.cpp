/*
 * Edits a machine's shared folder and port forwards, and applies forward changes from a dialog.
 * The field and the editor each keep their values in members, redraw from them with render() and
 * emit changed() after an edit, but not when a setter loads values. Both also remember what was
 * picked here as opposed to loaded. PortForwardsDialog relies on that: it fills its editor first,
 * and on Save allows just the forwards added there before handing the whole list to
 * port_forwarding::change.
 */
#include "GuestAccessWidgets.h"

#include "MachineFormWidgets.h"
#include "common/Palette.h"
#include "library/LocalChoices.h"
#include "library/VMLibrary.h"
#include "runtime/PortForwarding.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

SharedFolderField::SharedFolderField(QWidget* parent)
    : QWidget(parent),
      m_pathLabel(new QLabel),
      m_removeButton(new QPushButton(tr("Remove"))),
      m_readOnly(new QCheckBox(tr("Read-only"))) {
    setObjectName(QStringLiteral("sharedFolderField"));
    m_pathLabel->setObjectName(QStringLiteral("sharedFolderPath"));
    // A folder name that happens to look like markup is shown letter for letter.
    m_pathLabel->setTextFormat(Qt::PlainText);
    m_pathLabel->setWordWrap(true);
    m_pathLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* chooseButton = new QPushButton(tr("Choose…"));
    chooseButton->setObjectName(QStringLiteral("chooseSharedFolderButton"));
    m_removeButton->setObjectName(QStringLiteral("removeSharedFolderButton"));
    m_readOnly->setObjectName(QStringLiteral("sharedFolderReadOnly"));
    m_readOnly->setToolTip(tr("The guest can read the folder but not change it"));

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->addWidget(chooseButton);
    buttons->addWidget(m_removeButton);
    buttons->addWidget(m_readOnly);
    buttons->addStretch(1);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_pathLabel);
    layout->addLayout(buttons);

    // open() returns at once, so the answer arrives later through fileSelected and choose().
    // Cancelling emits no fileSelected and leaves the current folder alone; the dialog deletes
    // itself either way.
    connect(chooseButton, &QPushButton::clicked, this, [this] {
        auto* dialog = new QFileDialog(this, tr("Choose a Folder to Share"),
                                       m_path.value_or(QDir::homePath()));
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        connect(dialog, &QFileDialog::fileSelected, this, &SharedFolderField::choose);
        dialog->open();
    });
    // The Read-only tick is left as it was: folder() ignores it while there is no path, and a
    // folder chosen next takes it up again.
    connect(m_removeButton, &QPushButton::clicked, this, [this] {
        m_path.reset();
        m_chosen = false;
        render();
        emit changed();
    });
    connect(m_readOnly, &QCheckBox::toggled, this, [this] { emit changed(); });
    render();
}

// The path alone decides whether there is a folder; without one the result is empty, whatever the
// checkbox says.
std::optional<SharedFolder> SharedFolderField::folder() const {
    if (!m_path) return std::nullopt;
    return SharedFolder{*m_path, m_readOnly->isChecked()};
}

// Loads a value from outside, so it counts as not chosen here and emits no changed(). No folder
// also clears the Read-only tick.
void SharedFolderField::setFolder(const std::optional<SharedFolder>& folder) {
    m_path = folder ? std::optional(folder->path) : std::nullopt;
    m_chosen = false;
    // Without the blocker, setChecked() would emit toggled, which the constructor forwards as
    // changed().
    const QSignalBlocker blocker(m_readOnly);
    m_readOnly->setChecked(folder && folder->readOnly);
    render();
}

// An empty path is ignored and keeps the previous folder. Picking the folder that is already set
// still marks it as chosen here.
void SharedFolderField::choose(const QString& path) {
    if (path.isEmpty()) return;
    // Stored absolute and without redundant parts: "/home/a/../b/" becomes "/home/b". A relative
    // path is resolved against the process's current directory.
    m_path = QDir::cleanPath(QDir(path).absolutePath());
    m_chosen = true;
    render();
    emit changed();
}

void SharedFolderField::render() {
    m_pathLabel->setText(m_path ? *m_path : tr("None"));
    m_removeButton->setEnabled(m_path.has_value());
    m_readOnly->setEnabled(m_path.has_value());
}

PortForwardsEditor::PortForwardsEditor(QWidget* parent)
    : QWidget(parent),
      m_list(new QListWidget),
      m_protocol(new QComboBox),
      m_hostPort(new QSpinBox),
      m_guestPort(new QSpinBox),
      m_removeButton(new QPushButton(tr("Remove"))) {
    setObjectName(QStringLiteral("portForwardsEditor"));
    m_list->setObjectName(QStringLiteral("portForwardsList"));
    m_list->setMaximumHeight(96);
    m_protocol->setObjectName(QStringLiteral("forwardProtocol"));
    // The item data carries the enum value that add() casts back, so the order and text of the
    // rows can change freely.
    m_protocol->addItem(QStringLiteral("TCP"), int(PortForward::Protocol::tcp));
    m_protocol->addItem(QStringLiteral("UDP"), int(PortForward::Protocol::udp));
    for (QSpinBox* box : {m_hostPort, m_guestPort}) {
        // Both ports stay within 1 to 65535, which is what lets add() narrow them to uint16_t
        // without loss; 0 cannot be entered.
        box->setRange(1, 65535);
        box->setGroupSeparatorShown(false);
    }
    m_hostPort->setObjectName(QStringLiteral("forwardHostPort"));
    m_hostPort->setPrefix(QStringLiteral("127.0.0.1:"));
    m_hostPort->setValue(2222);
    m_hostPort->setAccessibleName(tr("Host port"));
    m_guestPort->setObjectName(QStringLiteral("forwardGuestPort"));
    m_guestPort->setPrefix(tr("guest "));
    m_guestPort->setValue(22);
    m_guestPort->setAccessibleName(tr("Guest port"));
    auto* addButton = new QPushButton(tr("Add"));
    addButton->setObjectName(QStringLiteral("addForwardButton"));
    m_removeButton->setObjectName(QStringLiteral("removeForwardButton"));

    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(m_protocol);
    row->addWidget(m_hostPort, 1);
    row->addWidget(new QLabel(QStringLiteral("→")));
    row->addWidget(m_guestPort, 1);
    row->addWidget(addButton);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_list);
    layout->addLayout(row);
    auto* removeRow = new QHBoxLayout;
    removeRow->addWidget(m_removeButton);
    removeRow->addStretch(1);
    layout->addLayout(removeRow);

    connect(addButton, &QPushButton::clicked, this, &PortForwardsEditor::add);
    connect(m_removeButton, &QPushButton::clicked, this, &PortForwardsEditor::removeSelected);
    // Selecting a row must refresh the Remove button, whose state render() derives from the
    // current row.
    connect(m_list, &QListWidget::currentRowChanged, this, [this] { render(); });
    render();
}

// Replaces the whole list and forgets earlier additions, so addedHere() is empty until add() runs
// again. Emits no changed().
void PortForwardsEditor::setForwards(std::vector<PortForward> forwards) {
    m_forwards = std::move(forwards);
    m_added.clear();
    render();
}

// m_added only grows between calls of setForwards(), so entries since removed or replaced are
// filtered out here by looking them up in m_forwards. Adding TCP 2222 to 22 and then TCP 2222 to
// 80 leaves both in m_added, but only the second is returned.
std::vector<PortForward> PortForwardsEditor::addedHere() const {
    std::vector<PortForward> added;
    for (const PortForward& forward : m_added) {
        if (std::find(m_forwards.begin(), m_forwards.end(), forward) != m_forwards.end())
            added.push_back(forward);
    }
    return added;
}

void PortForwardsEditor::add() {
    const PortForward forward{PortForward::Protocol(m_protocol->currentData().toInt()),
                              uint16_t(m_hostPort->value()), uint16_t(m_guestPort->value())};
    // The same host port again replaces its old target.
    std::erase_if(m_forwards, [&](const PortForward& f) {
        // Protocol and host port together form the key, so TCP 2222 and UDP 2222 can stand side by
        // side.
        return f.protocol == forward.protocol && f.hostPort == forward.hostPort;
    });
    m_forwards.push_back(forward);
    m_added.push_back(forward);
    render();
    emit changed();
}

void PortForwardsEditor::removeSelected() {
    const int row = m_list->currentRow();
    // The row is -1 when nothing is selected, and the placeholder row of an empty list has no
    // forward behind it. Otherwise list rows and m_forwards share their indexes.
    if (row < 0 || size_t(row) >= m_forwards.size()) return;
    m_forwards.erase(m_forwards.begin() + row);
    render();
    emit changed();
}

// Rebuilds the list from m_forwards, keeping the selection by row number. The row must be read
// before clear(), which loses it.
void PortForwardsEditor::render() {
    const int selected = m_list->currentRow();
    // clear() and setCurrentRow() would otherwise emit currentRowChanged, which calls render()
    // again.
    const QSignalBlocker blocker(m_list);
    m_list->clear();
    for (const PortForward& forward : m_forwards)
        m_list->addItem(port_forward::description(forward));
    if (m_forwards.empty()) {
        auto* none = new QListWidgetItem(tr("No ports are forwarded."));
        // Without flags the placeholder can be neither selected nor removed.
        none->setFlags(Qt::NoItemFlags);
        m_list->addItem(none);
    } else {
        // Clamped to the last row: removing row 2 of three leaves two forwards, so min(2, 1)
        // selects row 1. With no earlier selection, -1 stays -1.
        m_list->setCurrentRow(std::min(selected, int(m_forwards.size()) - 1));
    }
    m_removeButton->setEnabled(!m_forwards.empty() && m_list->currentRow() >= 0);
}

PortForwardsDialog::PortForwardsDialog(const Environment& environment, const VMListing& listing,
                                       QWidget* parent)
    : QDialog(parent),
      m_environment(environment),
      m_listing(listing),
      m_editor(new PortForwardsEditor),
      m_errorRow(new machine_form::ErrorRow) {
    setObjectName(QStringLiteral("portForwardsDialog"));
    setWindowTitle(tr("Port Forwarding"));
    setWindowModality(Qt::WindowModal);
    // The dialog is destroyed once closed, so it has to be created with new, and save() has to
    // guard its callback.
    setAttribute(Qt::WA_DeleteOnClose);
    setMinimumWidth(420);

    auto* intro = new QLabel(tr("Connections to these ports of this computer (127.0.0.1 only) "
                                "reach the ports of %1. Changes apply at once, also while it runs.")
                                 .arg(QStringLiteral("“%1”").arg(listing.metadata.name)));
    intro->setWordWrap(true);
    intro->setTextFormat(Qt::PlainText);
    palette_roles::makeSecondary(intro);
    // Loading through setForwards() marks these as coming from the settings, so save() does not
    // allow them anew.
    m_editor->setForwards(listing.metadata.portForwards);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel);
    m_saveButton = buttons->addButton(tr("Save"), QDialogButtonBox::AcceptRole);
    m_saveButton->setObjectName(QStringLiteral("saveForwardsButton"));
    m_saveButton->setDefault(true);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_saveButton, &QPushButton::clicked, this, &PortForwardsDialog::save);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(intro);
    layout->addWidget(m_editor);
    layout->addWidget(m_errorRow);
    layout->addWidget(buttons);
}

QString PortForwardsDialog::errorMessage() const { return m_errorRow->message(); }

// Allows the added forwards, then starts the change and waits for its callback. An error at either
// step is shown in the row and keeps the dialog open with its edits; only success closes it.
void PortForwardsDialog::save() {
    // The machine may have changed since the dialog opened: take the library's copy.
    const VMListing current =
        m_environment.library.listing(m_listing.bundle.url).value_or(m_listing);
    try {
        // Added here by the user: allowed to open. Those the settings brought stay as they are.
        local_choices::allowForwards(current.bundle.url, m_editor->addedHere());
    } catch (const Error& error) {
        m_errorRow->setMessage(error.localizedDescription());
        return;
    }
    // Prevents a second Save while the change is under way; the callback enables the button again.
    m_saveButton->setEnabled(false);
    m_errorRow->setMessage({});
    // Cancel still works during the change and deletes the dialog, so the callback checks this
    // pointer before touching any member.
    QPointer<PortForwardsDialog> self(this);
    port_forwarding::change(m_environment.library, m_environment.runner, current,
                            m_editor->forwards(), [self](const std::optional<Error>& error) {
                                if (!self) return;
                                self->m_saveButton->setEnabled(true);
                                if (error) {
                                    self->m_errorRow->setMessage(error->localizedDescription());
                                    return;
                                }
                                self->accept();
                            });
}
