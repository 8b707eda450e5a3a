#include "TitleFit.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QScreen>
#include <QSpacerItem>

namespace {

// The window manager's icon, buttons and padding around the title: generous, since the
// decorations are not ours to measure.
constexpr int decorationAllowance = 160;
const char* const spacerProperty = "halvernTitleFitSpacer";

}  // namespace

int TitleFit::widthForTitle(const QString& title) {
    // Title bars are usually drawn in the bold variant of the desktop's font.
    QFont font = QApplication::font("QMdiSubWindowTitleBar");
    font.setBold(true);
    return QFontMetrics(font).horizontalAdvance(title) + decorationAllowance;
}

void TitleFit::widen(QMessageBox* box) {
    auto* grid = qobject_cast<QGridLayout*>(box->layout());
    if (!grid) return;
    int wanted = widthForTitle(box->windowTitle());
    if (const QScreen* screen = box->screen())
        wanted = std::min(wanted, screen->availableGeometry().width() * 9 / 10);
    const QMargins margins = grid->contentsMargins();
    const int spacerWidth = std::max(0, wanted - margins.left() - margins.right());

    // One spacer across the whole box, below everything, resized when the title changes.
    auto* spacer = static_cast<QSpacerItem*>(box->property(spacerProperty).value<void*>());
    if (!spacer) {
        spacer = new QSpacerItem(spacerWidth, 0, QSizePolicy::Fixed, QSizePolicy::Fixed);
        grid->addItem(spacer, grid->rowCount(), 0, 1, grid->columnCount());
        box->setProperty(spacerProperty, QVariant::fromValue<void*>(spacer));
    } else {
        spacer->changeSize(spacerWidth, 0, QSizePolicy::Fixed, QSizePolicy::Fixed);
        grid->invalidate();
    }
}

bool TitleFit::eventFilter(QObject* watched, QEvent* event) {
    // Before the box's own show handling, which fixes its size from its layout.
    if (event->type() == QEvent::Show) {
        if (auto* box = qobject_cast<QMessageBox*>(watched)) widen(box);
    }
    return QObject::eventFilter(watched, event);
}
