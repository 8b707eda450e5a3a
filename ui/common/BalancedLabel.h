#pragma once

#include <QLabel>

/// A word-wrapped plain-text label whose lines come out about equally long. A plain wrapped
/// label fills each line before starting the next, which can leave a sentence's last word on
/// a line of its own; this one wraps at the narrowest width that needs no more lines than its
/// own width does, and aligns that narrower block as the label's alignment says.
class BalancedLabel : public QLabel {
    Q_OBJECT

public:
    explicit BalancedLabel(const QString& text, QWidget* parent = nullptr);

    /// The width the text is wrapped at when the label has width for its text.
    int wrapWidth(int width) const;

protected:
    void paintEvent(QPaintEvent* event) override;
};
