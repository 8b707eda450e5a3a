/*
 * Builds the pieces that machine sheets are put together from: a frame with a header, a form
 * column and buttons, and a set of small input and message widgets. A sheet calls buildSheetFrame
 * first, fills the returned column with its sections and connects the two buttons itself. The
 * pickers turn a row change into a typed signal, and bindPicker writes that value into the sheet's
 * state before it runs the render callback. Rendering may then refill a picker through setChoices,
 * which blocks the picker's signals, so the update does not loop.
 */
#include "MachineFormWidgets.h"

#include "common/FormSection.h"
#include "common/MachineFormText.h"
#include "common/Palette.h"
#include "common/Symbols.h"
#include "runtime/MachineFormRules.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStyle>
#include <QVBoxLayout>

namespace machine_form {

SheetHeader::SheetHeader(const QString& symbol, const QString& title, QWidget* parent)
    : QWidget(parent), m_title(new QLabel(title, this)) {
    setObjectName(QStringLiteral("sheetHeader"));
    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("sheetHeaderSymbol"));
    icon->setPixmap(symbols::icon(symbol).pixmap(28, 28));
    m_title->setObjectName(QStringLiteral("sheetHeaderTitle"));
    // The size is scaled from the label's own font, so a 10 pt font gives a 12.5 pt title and the
    // heading follows the font in use.
    QFont font = m_title->font();
    font.setPointSizeF(font.pointSizeF() * 1.25);
    font.setWeight(QFont::DemiBold);
    m_title->setFont(font);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(18, 20, 20, 12);
    layout->setSpacing(10);
    layout->addWidget(icon, 0, Qt::AlignVCenter);
    layout->addWidget(m_title, 0, Qt::AlignVCenter);
    layout->addStretch(1);
}

QString SheetHeader::title() const { return m_title->text(); }

SheetFrame buildSheetFrame(QDialog* sheet, const QString& symbol, const QString& title,
                           const QString& confirmTitle, const QString& confirmObjectName,
                           bool scrolls) {
    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(new SheetHeader(symbol, title, sheet));

    QScrollArea* scroll = nullptr;
    if (scrolls) {
        scroll = new QScrollArea(sheet);
        scroll->setObjectName(QStringLiteral("formScrollArea"));
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Not a stop of its own for Tab: it follows the focused row by itself.
        scroll->setFocusPolicy(Qt::NoFocus);
    }
    // Callers receive only the layout and reach this widget through its parentWidget(), so the
    // layout has to sit on a widget of its own in both cases.
    auto* form = new QWidget(scroll ? static_cast<QWidget*>(scroll) : sheet);
    auto* formLayout = new QVBoxLayout(form);
    formLayout->setContentsMargins(20, 0, 20, 12);
    formLayout->setSpacing(16);
    if (scroll) {
        scroll->setWidget(form);
        // The stretch gives the scroll area the spare height, which keeps the buttons at the
        // bottom edge while the sections scroll above them.
        layout->addWidget(scroll, 1);
    } else {
        layout->addWidget(form);
    }

    // No signal is connected here: a click has no effect on the sheet until the caller connects
    // the returned buttons.
    auto* buttons = new QDialogButtonBox(sheet);
    QPushButton* cancel = buttons->addButton(QDialogButtonBox::Cancel);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    QPushButton* confirm = buttons->addButton(confirmTitle, QDialogButtonBox::AcceptRole);
    confirm->setObjectName(confirmObjectName);
    confirm->setDefault(true);
    auto* buttonRow = new QWidget(sheet);
    auto* buttonLayout = new QHBoxLayout(buttonRow);
    buttonLayout->setContentsMargins(20, 0, 20, 16);
    buttonLayout->addWidget(buttons);
    layout->addWidget(buttonRow);
    return SheetFrame{formLayout, cancel, confirm};
}

// A plain QLabel asks for the width of its whole text, so a long file name would push the row
// wider and never be shortened. Six average characters is the floor instead: at 7 pixels each, the
// label may shrink to 42 pixels.
QSize MiddleElidedLabel::minimumSizeHint() const {
    return {fontMetrics().averageCharWidth() * 6, sizeHint().height()};
}

// The shortened text is worked out anew from the current width on each paint, so a resize needs no
// extra handling and nothing has to be stored.
void MiddleElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect area = contentsRect();
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideMiddle, area.width());
    style()->drawItemText(&painter, area, Qt::AlignLeft | Qt::AlignVCenter, palette(), isEnabled(),
                          shown, foregroundRole());
}

QFileDialog* openFileChooser(QWidget* parent, const QStringList& filters, const QString& startPath,
                             std::function<void(const QString& path)> onChosen) {
    auto* dialog = new QFileDialog(parent);
    dialog->setObjectName(QStringLiteral("mediaFileDialog"));
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setNameFilters(filters);
    // Only the folder part is used, so "/isos/a.iso" opens the chooser in "/isos". With no start
    // path the dialog keeps its own default folder.
    if (!startPath.isEmpty()) dialog->setDirectory(QFileInfo(startPath).absolutePath());
    // The parent is the connection's context: once it is destroyed, onChosen can no longer run,
    // which matters because the callback usually captures the sheet.
    QObject::connect(dialog, &QFileDialog::fileSelected, parent,
                     [onChosen = std::move(onChosen)](const QString& path) {
                         if (!path.isEmpty()) onChosen(path);
                     });
    // open() returns at once and the answer arrives later through fileSelected. The returned
    // pointer is good only until the dialog closes and deletes itself.
    dialog->open();
    return dialog;
}

// Links neighbours pairwise: for {a, b, c} it sets a before b, then b before c. Lists of one or no
// widget change nothing. QWidget::setTabOrder needs both widgets in the same window, so call this
// after they have been placed in the sheet.
void orderFocus(std::initializer_list<QWidget*> widgets) {
    QWidget* previous = nullptr;
    for (QWidget* widget : widgets) {
        if (previous) QWidget::setTabOrder(previous, widget);
        previous = widget;
    }
}

DynamicResolutionToggle::DynamicResolutionToggle(QWidget* parent)
    : QWidget(parent), m_checkBox(new QCheckBox(dynamicResolutionTitle(), this)) {
    setObjectName(QStringLiteral("dynamicResolutionToggle"));
    m_checkBox->setObjectName(QStringLiteral("dynamicResolutionCheckBox"));
    m_checkBox->setIcon(symbols::icon(dynamicResolutionSymbol));
    auto* caption = new QLabel(dynamicResolutionCaption(), this);
    caption->setObjectName(QStringLiteral("dynamicResolutionCaption"));
    caption->setWordWrap(true);
    palette_roles::makeCaption(caption);
    palette_roles::makeSecondary(caption);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(m_checkBox);
    layout->addWidget(caption);
    // This passes on changes made by setChecked as well as clicks. Code that only mirrors state
    // into the toggle has to block the signals of this widget while it does so.
    connect(m_checkBox, &QCheckBox::toggled, this, &DynamicResolutionToggle::toggled);
}

bool DynamicResolutionToggle::isChecked() const { return m_checkBox->isChecked(); }

void DynamicResolutionToggle::setChecked(bool checked) { m_checkBox->setChecked(checked); }

ErrorRow::ErrorRow(QWidget* parent) : QWidget(parent), m_message(new QLabel(this)) {
    setObjectName(QStringLiteral("errorRow"));
    auto* icon = new QLabel(this);
    const int size = style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, this);
    icon->setPixmap(symbols::icon(QStringLiteral("exclamationmark.triangle")).pixmap(size, size));
    m_message->setObjectName(QStringLiteral("errorMessage"));
    m_message->setWordWrap(true);
    // Error descriptions may contain characters such as "<", which automatic format detection
    // could take for markup.
    m_message->setTextFormat(Qt::PlainText);
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    palette_roles::makeError(m_message);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(icon, 0, Qt::AlignTop);
    layout->addWidget(m_message, 1);
    hide();
}

void ErrorRow::setMessage(const QString& message) {
    m_message->setText(message);
    setVisible(!message.isEmpty());
}

QString ErrorRow::message() const { return m_message->text(); }

NameField::NameField(QWidget* parent) : QLineEdit(parent) {
    setObjectName(QStringLiteral("nameField"));
    // textEdited fires for the user's typing and pasting only, so a long stored name that is
    // put in with setText stays whole until the user touches it.
    connect(this, &QLineEdit::textEdited, this, [this](const QString& text) {
        const QString capped = cappedName(text);
        // setText emits textChanged but not textEdited, so this does not call itself again. It
        // also moves the cursor to the end, hence the check that leaves text within the limit
        // alone.
        if (capped != text) setText(capped);
    });
}

IntegerPicker::IntegerPicker(std::function<QString(int64_t)> label, QWidget* parent)
    : QComboBox(parent), m_label(std::move(label)) {
    connect(this, &QComboBox::currentIndexChanged, this, [this](int index) {
        // Index -1 means that no row is selected, so there is no value to report.
        if (index >= 0) emit valueChanged(value());
    });
}

// With values {32, 64, 128} and current 64, row 1 is selected. If current is not among the values,
// findData returns -1 and the picker shows no selection, so callers should put it in the list
// first.
void IntegerPicker::setChoices(const std::vector<int64_t>& values, int64_t current) {
    const QSignalBlocker blocker(this);
    clear();
    // int64_t can be long or long long depending on the platform. Storing and searching with
    // qlonglong on both sides keeps the variants of one type, so that findData compares like with
    // like.
    for (int64_t v : values) addItem(m_label(v), QVariant::fromValue<qlonglong>(v));
    setCurrentIndex(findData(QVariant::fromValue<qlonglong>(current)));
}

// Without a selected row the data is an invalid variant, which converts to 0.
int64_t IntegerPicker::value() const { return currentData().toLongLong(); }

ResolutionPicker::ResolutionPicker(QWidget* parent) : QComboBox(parent) {
    connect(this, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index >= 0) emit resolutionChanged(resolution());
    });
}

void ResolutionPicker::setChoices(const std::vector<DisplayResolution>& choices,
                                  const DisplayResolution& current) {
    const QSignalBlocker blocker(this);
    m_choices = choices;
    clear();
    // Stays -1, meaning no selection, when current is not among the choices. If equal choices
    // occur twice, the last one is selected.
    int selected = -1;
    for (size_t i = 0; i < choices.size(); ++i) {
        addItem(resolutionLabel(choices[i]), QVariant::fromValue<qlonglong>(qlonglong(i)));
        if (choices[i] == current) selected = int(i);
    }
    setCurrentIndex(selected);
}

// Rows are added in the order of m_choices, so the row number is also the index into it. Without a
// selection a default-constructed resolution is returned.
DisplayResolution ResolutionPicker::resolution() const {
    const int index = currentIndex();
    if (index < 0 || size_t(index) >= m_choices.size()) return {};
    return m_choices[size_t(index)];
}

void addResourceRows(FormSection& section, IntegerPicker* cpu, IntegerPicker* memory,
                     QWidget* storage, ResolutionPicker* resolution) {
    cpu->setObjectName(QStringLiteral("cpuPicker"));
    memory->setObjectName(QStringLiteral("memoryPicker"));
    resolution->setObjectName(QStringLiteral("resolutionPicker"));
    section.addRow(QStringLiteral("cpu"), QCoreApplication::translate("MachineForm", "Compute"),
                   cpu);
    section.addRow(QStringLiteral("memorychip"),
                   QCoreApplication::translate("MachineForm", "Memory"), memory);
    section.addRow(QStringLiteral("internaldrive"),
                   QCoreApplication::translate("MachineForm", "Storage"), storage);
    section.addRow(QStringLiteral("display"), QCoreApplication::translate("MachineForm", "Display"),
                   resolution);
}

// The lambda keeps a reference to value, not a copy. Since context ends the connection when it is
// destroyed, value has to be a member of it or live at least as long. The assignment comes before
// render because render reads the new value.
void bindPicker(IntegerPicker* picker, QObject* context, int64_t& value,
                std::function<void()> render) {
    QObject::connect(picker, &IntegerPicker::valueChanged, context,
                     [&value, render = std::move(render)](int64_t picked) {
                         value = picked;
                         render();
                     });
}

void bindPicker(ResolutionPicker* picker, QObject* context, DisplayResolution& value,
                std::function<void()> render) {
    QObject::connect(picker, &ResolutionPicker::resolutionChanged, context,
                     [&value, render = std::move(render)](const DisplayResolution& picked) {
                         value = picked;
                         render();
                     });
}

}  // namespace machine_form
