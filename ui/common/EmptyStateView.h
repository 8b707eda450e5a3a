#pragma once

#include <QWidget>

class QLabel;

/// The centred icon, title and description shown where there is nothing else to show
/// (an empty library, no selection, a machine that has gone away).
class EmptyStateView : public QWidget {
    Q_OBJECT

public:
    EmptyStateView(const QString& title, const QString& symbol, const QString& description,
                   QWidget* parent = nullptr);

    QString title() const;
    QString description() const;
    const QString& symbol() const { return m_symbol; }

private:
    QString m_symbol;
    QLabel* m_icon;
    QLabel* m_title;
    QLabel* m_description;
};
