#pragma once

#include <QWidget>

class QFormLayout;
class QLabel;
class SymbolLabel;

/// One group of a grouped form: an optional header above a framed list of labelled rows.
class FormSection : public QWidget {
    Q_OBJECT

public:
    /// An empty header shows no header line.
    explicit FormSection(const QString& header = {}, QWidget* parent = nullptr);

    QString header() const;
    /// Changes the text of a section that was made with a header.
    void setHeader(const QString& header);
    /// A row whose label is the title with its symbol; returns the label.
    SymbolLabel* addRow(const QString& symbol, const QString& title, QWidget* field);
    /// A row spanning both columns.
    void addWideRow(QWidget* widget);
    void setRowVisible(QWidget* field, bool visible);

private:
    QLabel* m_header = nullptr;
    QFormLayout* m_form;
};
