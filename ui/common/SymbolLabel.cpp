/*
 * Puts a small icon and a plain-text title side by side, packed to the left. The constructor sets
 * its first icon through setSymbol(), the same path later changes take.
 */
#include "SymbolLabel.h"

#include "Symbols.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QStyle>

SymbolLabel::SymbolLabel(const QString& symbol, const QString& text, QWidget* parent)
    : QWidget(parent), m_icon(new QLabel(this)), m_text(new QLabel(text, this)) {
    m_icon->setObjectName(QStringLiteral("symbol"));
    m_text->setObjectName(QStringLiteral("title"));
    m_text->setTextFormat(Qt::PlainText);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(m_icon);
    layout->addWidget(m_text);
    layout->addStretch(1);
    setSymbol(symbol);
}

QString SymbolLabel::text() const { return m_text->text(); }

void SymbolLabel::setSymbol(const QString& symbol) {
    // Skips the work when the symbol is unchanged and already drawn. The null check matters on the
    // first call with an empty symbol, which equals the initial m_symbol, and lets a symbol that
    // gave no picture be tried again.
    if (symbol == m_symbol && !m_icon->pixmap().isNull()) return;
    m_symbol = symbol;
    const int size = style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, this);
    m_icon->setPixmap(symbols::icon(symbol).pixmap(size, size));
}
