/*
 * Builds a column of icon, title and description once, in the constructor; title() and
 * description() later read the texts back from the labels.
 */
#include "EmptyStateView.h"

#include "BalancedLabel.h"
#include "Palette.h"
#include "Symbols.h"

#include <QLabel>
#include <QVBoxLayout>

EmptyStateView::EmptyStateView(const QString& title, const QString& symbol,
                               const QString& description, QWidget* parent)
    : QWidget(parent),
      m_symbol(symbol),
      m_icon(new QLabel(this)),
      m_title(new QLabel(title, this)),
      m_description(new BalancedLabel(description, this)) {
    m_icon->setObjectName(QStringLiteral("emptyStateIcon"));
    m_title->setObjectName(QStringLiteral("emptyStateTitle"));
    m_description->setObjectName(QStringLiteral("emptyStateDescription"));

    m_icon->setPixmap(symbols::icon(symbol).pixmap(48, 48));
    m_icon->setAlignment(Qt::AlignCenter);

    QFont titleFont = m_title->font();
    // Scaled from the label's own font rather than fixed, so a 10 pt label gets a 14 pt title.
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
    titleFont.setBold(true);
    m_title->setFont(titleFont);
    m_title->setAlignment(Qt::AlignCenter);
    // Otherwise QLabel guesses the format, and a title containing tags could be rendered as rich
    // text.
    m_title->setTextFormat(Qt::PlainText);

    m_description->setAlignment(Qt::AlignCenter);
    palette_roles::makeSecondary(m_description);

    auto* layout = new QVBoxLayout(this);
    // This stretch and the equal one at the end share the spare height, keeping the group
    // vertically centred.
    layout->addStretch(1);
    layout->addWidget(m_icon);
    layout->addSpacing(6);
    layout->addWidget(m_title);
    layout->addWidget(m_description);
    layout->addStretch(1);
}

QString EmptyStateView::title() const { return m_title->text(); }

QString EmptyStateView::description() const { return m_description->text(); }
