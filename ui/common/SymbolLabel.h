#pragma once

#include <QWidget>

class QLabel;

/// A row title with its symbol before it, as in the forms' labels ("Name" with "tag").
class SymbolLabel : public QWidget {
    Q_OBJECT

public:
    SymbolLabel(const QString& symbol, const QString& text, QWidget* parent = nullptr);

    QString text() const;
    const QString& symbol() const { return m_symbol; }
    void setSymbol(const QString& symbol);

private:
    QString m_symbol;
    QLabel* m_icon;
    QLabel* m_text;
};
