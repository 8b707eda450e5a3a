#pragma once

#include "library/DisplayResolution.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <vector>

class FormSection;
class QCheckBox;
class QDialog;
class QFileDialog;
class QPushButton;
class QVBoxLayout;

/// Widgets shared by the machine sheets. Each carries an object name so tests can find it.
namespace machine_form {

/// The sheet's title row: the symbol in the accent colour and a semibold title.
class SheetHeader : public QWidget {
    Q_OBJECT
public:
    SheetHeader(const QString& symbol, const QString& title, QWidget* parent = nullptr);
    QString title() const;

private:
    QLabel* m_title;
};

/// The frame both machine sheets share: the header on top, a column for the form's sections,
/// and Cancel beside the confirming (default) button at the bottom.
struct SheetFrame {
    /// Sections go here, top to bottom; their parent is form->parentWidget().
    QVBoxLayout* form;
    QPushButton* cancelButton;
    QPushButton* confirmButton;
};
/// Lays sheet out. With scrolls the sections sit in a scroll area, for a sheet of fixed size.
SheetFrame buildSheetFrame(QDialog* sheet, const QString& symbol, const QString& title,
                           const QString& confirmTitle, const QString& confirmObjectName,
                           bool scrolls);

/// Tab goes through widgets in this order, top to bottom of the sheet.
void orderFocus(std::initializer_list<QWidget*> widgets);

/// One line of text, shortened in the middle when the row is too narrow for it; text() keeps
/// the whole text.
class MiddleElidedLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

/// A window-modal chooser of one existing file, offering filters and starting in the folder of
/// startPath when given. onChosen runs with the path picked; a cancelled chooser changes
/// nothing. The chooser deletes itself when it closes.
QFileDialog* openFileChooser(QWidget* parent, const QStringList& filters, const QString& startPath,
                             std::function<void(const QString& path)> onChosen);

/// The "Match Resolution to Window" toggle with its caption below it.
class DynamicResolutionToggle : public QWidget {
    Q_OBJECT
public:
    explicit DynamicResolutionToggle(QWidget* parent = nullptr);
    bool isChecked() const;
    void setChecked(bool checked);
    QCheckBox* checkBox() const { return m_checkBox; }

signals:
    void toggled(bool checked);

private:
    QCheckBox* m_checkBox;
};

/// The red row with "exclamationmark.triangle" that shows a failure's description.
class ErrorRow : public QWidget {
    Q_OBJECT
public:
    explicit ErrorRow(QWidget* parent = nullptr);
    /// An empty message hides the row.
    void setMessage(const QString& message);
    QString message() const;

private:
    QLabel* m_message;
};

/// A name field that keeps at most nameCharacterLimit characters once the user edits it;
/// a longer name set from outside is shown whole.
class NameField : public QLineEdit {
    Q_OBJECT
public:
    explicit NameField(QWidget* parent = nullptr);
};

/// A picker of whole numbers whose rows are tagged with their values.
class IntegerPicker : public QComboBox {
    Q_OBJECT
public:
    IntegerPicker(std::function<QString(int64_t)> label, QWidget* parent = nullptr);
    /// Replaces the rows and selects current, without emitting valueChanged.
    void setChoices(const std::vector<int64_t>& values, int64_t current);
    int64_t value() const;

signals:
    void valueChanged(int64_t value);

private:
    std::function<QString(int64_t)> m_label;
};

/// A picker of display resolutions; rows show resolutionLabel and carry their index.
class ResolutionPicker : public QComboBox {
    Q_OBJECT
public:
    explicit ResolutionPicker(QWidget* parent = nullptr);
    /// Replaces the rows and selects current, without emitting resolutionChanged.
    void setChoices(const std::vector<DisplayResolution>& choices,
                    const DisplayResolution& current);
    DisplayResolution resolution() const;
    const std::vector<DisplayResolution>& choices() const { return m_choices; }

signals:
    void resolutionChanged(const DisplayResolution& resolution);

private:
    std::vector<DisplayResolution> m_choices;
};

/// The Resources rows both machine sheets show: Compute, Memory, Storage (whatever field the
/// sheet has for it) and Display, with the pickers named for tests and accessibility.
void addResourceRows(FormSection& section, IntegerPicker* cpu, IntegerPicker* memory,
                     QWidget* storage, ResolutionPicker* resolution);
/// Each pick is stored in `value`, then `render` runs; `value` lives as long as `context`.
void bindPicker(IntegerPicker* picker, QObject* context, int64_t& value,
                std::function<void()> render);
void bindPicker(ResolutionPicker* picker, QObject* context, DisplayResolution& value,
                std::function<void()> render);

}  // namespace machine_form
