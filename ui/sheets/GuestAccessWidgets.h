#pragma once

#include "common/Environment.h"
#include "library/GuestAccess.h"
#include "library/VMListing.h"

#include <QDialog>
#include <QWidget>

#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QListWidget;
class QPushButton;
class QSpinBox;

namespace machine_form {
class ErrorRow;
}

/// The shared folder of a machine: its path, Choose…, Remove and the Read-only switch.
class SharedFolderField : public QWidget {
    Q_OBJECT

public:
    explicit SharedFolderField(QWidget* parent = nullptr);

    std::optional<SharedFolder> folder() const;
    void setFolder(const std::optional<SharedFolder>& folder);
    /// Whether the user picked the folder here (rather than it coming from the settings).
    bool wasChosen() const { return m_chosen; }
    /// What the folder dialog does with its answer.
    void choose(const QString& path);

signals:
    void changed();

private:
    void render();

    std::optional<QString> m_path;
    bool m_chosen = false;
    QLabel* m_pathLabel;
    QPushButton* m_removeButton;
    QCheckBox* m_readOnly;
};

/// A list of port forwards with a row to add one (protocol, host port, guest port) and a
/// button that removes the selected one.
class PortForwardsEditor : public QWidget {
    Q_OBJECT

public:
    explicit PortForwardsEditor(QWidget* parent = nullptr);

    const std::vector<PortForward>& forwards() const { return m_forwards; }
    void setForwards(std::vector<PortForward> forwards);
    /// Those of forwards() the user added here with Add, rather than found in the settings.
    std::vector<PortForward> addedHere() const;

signals:
    void changed();

private:
    void add();
    void removeSelected();
    void render();

    std::vector<PortForward> m_forwards;
    std::vector<PortForward> m_added;
    QListWidget* m_list;
    QComboBox* m_protocol;
    QSpinBox* m_hostPort;
    QSpinBox* m_guestPort;
    QPushButton* m_removeButton;
};

/// The window-modal dialog that changes a machine's forwards, also while it runs: Save opens
/// and closes them live, then keeps them in the settings.
class PortForwardsDialog : public QDialog {
    Q_OBJECT

public:
    PortForwardsDialog(const Environment& environment, const VMListing& listing,
                       QWidget* parent = nullptr);

    PortForwardsEditor* editor() const { return m_editor; }
    QString errorMessage() const;
    void save();

private:
    Environment m_environment;
    VMListing m_listing;
    PortForwardsEditor* m_editor;
    machine_form::ErrorRow* m_errorRow;
    QPushButton* m_saveButton;
};
