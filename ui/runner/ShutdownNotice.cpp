/*
 * Shows a strip with a text and, after a delay, a Force Stop button. setWaiting(true) resets the
 * text, hides the button and starts a single-shot timer; when that fires, suggestForceStop()
 * changes the text and reveals the button. The button only emits forceStopRequested(), so stopping
 * the machine is left to whoever listens.
 */
#include "ShutdownNotice.h"

#include "RoundedPanel.h"
#include "common/Palette.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace {

constexpr int kWidth = 460;
constexpr int kCornerRadius = 10;

}  // namespace

ShutdownNotice::ShutdownNotice(QWidget* parent)
    : QFrame(parent),
      m_label(new QLabel(this)),
      m_forceStop(new QPushButton(tr("Force Stop…"), this)) {
    setObjectName(QStringLiteral("shutdownNotice"));
    setAttribute(Qt::WA_TranslucentBackground);
    m_label->setObjectName(QStringLiteral("shutdownNoticeText"));
    m_label->setWordWrap(true);
    m_label->setTextFormat(Qt::PlainText);
    m_forceStop->setObjectName(QStringLiteral("shutdownNoticeForceStop"));
    palette_roles::makeDestructive(m_forceStop);
    // An explicit hide is needed, since a child that was never hidden would appear together with
    // its parent.
    m_forceStop->hide();

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 10, 14, 10);
    layout->setSpacing(12);
    layout->addWidget(m_label, 1);
    layout->addWidget(m_forceStop, 0, Qt::AlignVCenter);

    m_suggestAfter.setSingleShot(true);
    m_suggestAfter.setInterval(defaultSuggestionDelay);
    connect(&m_suggestAfter, &QTimer::timeout, this, &ShutdownNotice::suggestForceStop);
    connect(m_forceStop, &QPushButton::clicked, this, &ShutdownNotice::forceStopRequested);
    hide();
}

void ShutdownNotice::setWaiting(bool waiting) {
    // isHidden() tells whether the notice itself was hidden, whatever its parents do. A repeated
    // true returns here, so frequent calls during one wait do not push the suggestion back.
    if (waiting == !isHidden()) return;
    if (!waiting) {
        // A timer left running would bring up the suggestion after the wait is over.
        m_suggestAfter.stop();
        hide();
        return;
    }
    m_label->setText(tr("The guest was asked to shut down and has not yet."));
    m_forceStop->hide();
    fitToContent();
    show();
    raise();
    m_suggestAfter.start();
}

bool ShutdownNotice::suggestsForceStop() const { return !m_forceStop->isHidden(); }

QString ShutdownNotice::text() const { return m_label->text(); }

void ShutdownNotice::suggestForceStop() {
    m_label->setText(
        tr("The guest has not shut down yet and may not respond to the request. "
           "Force Stop powers it off at once."));
    m_forceStop->show();
    fitToContent();
}

// The size is fixed, so this has to run again after each change of the text or the button;
// otherwise longer text would be cut off.
void ShutdownNotice::fitToContent() {
    setFixedWidth(kWidth);
    setFixedHeight(layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(kWidth)
                                                 : layout()->totalSizeHint().height());
}

void ShutdownNotice::paintEvent(QPaintEvent*) { paintRoundedPanel(*this, kCornerRadius, 0.92); }
