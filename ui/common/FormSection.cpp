/*
 * Lays out an optional header label above a styled frame and hands rows on to a form layout inside
 * that frame. The header label exists only if the constructor was given a text, and the header
 * accessors depend on that; rows can be added or hidden at any time afterwards.
 */
#include "FormSection.h"

#include "Palette.h"
#include "SymbolLabel.h"

#include <QFormLayout>
#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>

namespace {
constexpr int labelWidth = 120;
}

FormSection::FormSection(const QString& header, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    // With an empty header m_header stays null: header() then returns an empty string and
    // setHeader() does nothing, so a header cannot be added later.
    if (!header.isEmpty()) {
        m_header = new QLabel(header, this);
        m_header->setObjectName(QStringLiteral("sectionHeader"));
        QFont font = m_header->font();
        font.setWeight(QFont::DemiBold);
        m_header->setFont(font);
        palette_roles::makeSecondary(m_header);
        layout->addWidget(m_header);
    }
    auto* frame = new QFrame(this);
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setObjectName(QStringLiteral("sectionFrame"));
    m_form = new QFormLayout(frame);
    m_form->setContentsMargins(12, 10, 12, 10);
    m_form->setHorizontalSpacing(24);
    m_form->setVerticalSpacing(10);
    m_form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
    m_form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    layout->addWidget(frame);
}

QString FormSection::header() const { return m_header ? m_header->text() : QString(); }

void FormSection::setHeader(const QString& header) {
    if (m_header) m_header->setText(header);
}

SymbolLabel* FormSection::addRow(const QString& symbol, const QString& title, QWidget* field) {
    // Made without a parent: adding the row puts the label under the frame, which then owns it.
    auto* label = new SymbolLabel(symbol, title);
    // The same label width in every section lines the values up down the whole form.
    label->setMinimumWidth(labelWidth);
    m_form->addRow(label, field);
    return label;
}

void FormSection::addWideRow(QWidget* widget) { m_form->addRow(widget); }

// The field must already be in this section's form. Its label is hidden along with it, so no gap
// or orphaned title remains.
void FormSection::setRowVisible(QWidget* field, bool visible) {
    m_form->setRowVisible(field, visible);
}
