#include "ui/common/BalancedLabel.h"

#include <QImage>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

/// text wrapped at width as a label wraps it, one string a line.
QStringList wrapped(const QString& text, const QFont& font, int width) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QStringList lines;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        lines.append(text.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    return lines;
}

/// The columns the label's painted text covers, from the first to the last.
std::pair<int, int> inkedColumns(QLabel& label) {
    const QImage image = label.grab().toImage();
    const QRgb background = image.pixel(0, 0);
    int left = image.width();
    int right = -1;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixel(x, y) == background) continue;
            left = std::min(left, x);
            right = std::max(right, x);
        }
    }
    return {left, right};
}

TEST(BalancedLabel, WrapsIntoAsManyLinesOfAboutEqualLength) {
    const QString sentence =
        QStringLiteral("This virtual machine isn’t running. Press Start to boot it.");
    const QString brief = QStringLiteral("Nothing to show.");
    struct Case {
        const char* name;
        QString text;
        /// The label's width, from the advance of these words of the text.
        QString fitting;
        int extra;
        int lines;
    };
    const Case cases[] = {
        // A plain wrap would leave "it." alone on the second line.
        {"last word alone", sentence, sentence.chopped(4), 2, 2},
        {"fits on one line", brief, brief, 40, 1},
        {"three lines", sentence + " " + sentence, sentence.left(sentence.size() * 4 / 5), 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BalancedLabel label(c.text);
        label.setAlignment(Qt::AlignCenter);
        const int width = label.fontMetrics().horizontalAdvance(c.fitting) + c.extra;
        label.resize(width, label.heightForWidth(width));

        const QStringList plain = wrapped(c.text, label.font(), width);
        ASSERT_EQ(plain.size(), c.lines) << plain.join('|').toStdString();
        const int wrapWidth = label.wrapWidth(width);
        const QStringList balanced = wrapped(c.text, label.font(), wrapWidth);
        EXPECT_EQ(balanced.size(), c.lines) << balanced.join('|').toStdString();
        if (c.lines > 1) {
            EXPECT_LT(wrapWidth, width);
            EXPECT_GT(balanced.last().size(), plain.last().size());
            EXPECT_GT(balanced.last().count(' '), 0) << balanced.join('|').toStdString();
        }

        // Painted as measured: within a centred block of the wrap width.
        const auto [left, right] = inkedColumns(label);
        ASSERT_LE(left, right) << "nothing painted";
        EXPECT_GE(left, (width - wrapWidth) / 2 - 1);
        EXPECT_LE(right, (width + wrapWidth) / 2 + 1);
    }
}

}  // namespace
