/*
 * Covers the display with a panel of fixed width that holds either a busy indicator or a titled
 * message, and hides when the guest's picture should be seen. Both entry points take the same
 * path: note what is to be shown, empty the layout with clear(), choose margins and corner radius,
 * then pass a new content widget to present(), which sizes and shows the panel. m_shown and
 * m_notice remember the current content so that repeated calls rebuild nothing, and filling one
 * empties the other.
 */
#include "RunnerStatusOverlay.h"

#include "RoundedPanel.h"
#include "common/EmptyStateView.h"

#include <QLabel>
#include <QProgressBar>
#include <QStyle>
#include <QVBoxLayout>

namespace {

constexpr int kPanelWidth = 380;

}  // namespace

RunnerStatusOverlay::RunnerStatusOverlay(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("statusOverlay"));
    // paintEvent() fills only a rounded shape, so the corners around it have to let the display
    // through.
    setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    hide();
}

void RunnerStatusOverlay::setState(const VMRunState& state) {
    using Kind = VMRunState::Kind;
    // A paused guest keeps its last picture on screen.
    if (state.kind() == Kind::running || state.kind() == Kind::paused ||
        state.kind() == Kind::stopping) {
        // Without this reset, going from powered off to running and back would match the
        // remembered state below and leave the panel hidden.
        m_shown.reset();
        m_notice.clear();
        hide();
        return;
    }
    // An unchanged state keeps its widgets, so the busy indicator is not replaced each time the
    // window renders.
    if (m_shown == state && m_notice.isEmpty()) return;
    m_shown = state;
    m_notice.clear();

    clear();
    QLayout* box = layout();
    QWidget* content = nullptr;
    if (state.kind() == Kind::starting || state.kind() == Kind::suspending) {
        m_cornerRadius = 12;
        const int margin = style()->pixelMetric(QStyle::PM_LayoutLeftMargin, nullptr, this);
        box->setContentsMargins(margin, margin, margin, margin);
        content = new QWidget(this);
        content->setObjectName(QStringLiteral("startingIndicator"));
        auto* column = new QVBoxLayout(content);
        column->setContentsMargins(0, 0, 0, 0);
        auto* busy = new QProgressBar(content);
        busy->setRange(0, 0);  // no known end: a busy indicator
        busy->setTextVisible(false);
        auto* label = new QLabel(
            state.kind() == Kind::starting ? tr("Starting…") : tr("Suspending…"), content);
        label->setObjectName(QStringLiteral("startingLabel"));
        label->setAlignment(Qt::AlignCenter);
        column->addWidget(busy);
        column->addWidget(label);
    } else {
        m_cornerRadius = 16;
        box->setContentsMargins(16, 16, 16, 16);
        content = state.kind() == Kind::failed
                      ? new EmptyStateView(tr("Virtual Machine Stopped"),
                                           QStringLiteral("exclamationmark.triangle"),
                                           state.message(), this)
                  : state.kind() == Kind::suspended
                      ? new EmptyStateView(tr("Suspended"), QStringLiteral("pause.circle"),
                                           tr("This virtual machine’s whole state is saved. Press "
                                              "Resume to go on where it was."),
                                           this)
                      : new EmptyStateView(tr("Powered Off"), QStringLiteral("power"),
                                           tr("This virtual machine isn’t running. Press Start "
                                              "to boot it."),
                                           this);
    }
    present(content);
}

void RunnerStatusOverlay::showNotice(const QString& title, const QString& symbol,
                                     const QString& message) {
    // Only the message is compared: while the panel is visible, the same message with another
    // title or symbol changes nothing.
    if (m_notice == message && isVisible()) return;
    m_notice = message;
    // The panel no longer shows a state, so the next setState() has to build its content anew or
    // hide.
    m_shown.reset();
    clear();
    m_cornerRadius = 16;
    layout()->setContentsMargins(16, 16, 16, 16);
    present(new EmptyStateView(title, symbol, message, this));
}

void RunnerStatusOverlay::clear() {
    QLayout* box = layout();
    // takeAt() hands over the layout item but not its widget, so both are deleted here. It returns
    // null once the layout is empty, which ends the loop.
    while (QLayoutItem* old = box->takeAt(0)) {
        delete old->widget();
        delete old;
    }
}

void RunnerStatusOverlay::present(QWidget* content) {
    QLayout* box = layout();
    box->addWidget(content);
    content->show();  // a hidden widget would not count when measuring the panel
    // The width comes first because the height depends on it: text wrapped to 380 pixels takes
    // more lines than its plain size hint allows for.
    setFixedWidth(kPanelWidth);
    setFixedHeight(box->hasHeightForWidth() ? box->totalHeightForWidth(kPanelWidth)
                                            : box->totalSizeHint().height());
    show();
    update();
}

void RunnerStatusOverlay::paintEvent(QPaintEvent*) {
    paintRoundedPanel(*this, m_cornerRadius, 0.88);
}
