/*
 * Takes a drop of URLs, checks that each names an ordinary local file, hands the paths to the
 * SpiceClient and shows the outcome in a small overlay. A drop ends in a refusal or a running
 * copy, and both go through say(), which shows a plain message on a timer. A started copy then
 * brings back the bar and the Cancel button and stops that timer, so the panel stays up until the
 * client's finished signal leads to a last timed message. m_subject, the wording for what is being
 * copied, is shared by the later messages and changes only when a new copy is about to start.
 */
#include "FileCopyPanel.h"

#include "SpiceClient.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int kResultShownMs = 6000;

}  // namespace

FileCopyPanel::FileCopyPanel(SpiceClient& client, QWidget* parent)
    : QFrame(parent),
      m_client(client),
      m_label(new QLabel(this)),
      m_progress(new QProgressBar(this)),
      m_cancel(new QPushButton(tr("Cancel"), this)) {
    setObjectName(QStringLiteral("fileCopyPanel"));
    // Clicks on the panel are not the guest's, and the guest's cursor does not belong over it.
    setAttribute(Qt::WA_NoMousePropagation);
    setCursor(Qt::ArrowCursor);
    m_label->setObjectName(QStringLiteral("fileCopyMessage"));
    m_label->setWordWrap(true);
    m_progress->setObjectName(QStringLiteral("fileCopyProgress"));
    // Thousandths rather than bytes: the counts are 64-bit while the bar takes int.
    m_progress->setRange(0, 1000);
    m_progress->setTextVisible(false);
    m_cancel->setObjectName(QStringLiteral("fileCopyCancel"));
    m_cancel->setAutoDefault(false);
    m_cancel->setFocusPolicy(Qt::NoFocus);  // the keyboard stays with the guest
    setStyleSheet(
        QStringLiteral("#fileCopyPanel { background: rgba(0, 0, 0, 190); border-radius: 8px; }"
                       "#fileCopyMessage { color: white; }"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 10, 12, 10);
    column->addWidget(m_label);
    auto* row = new QHBoxLayout;
    row->addWidget(m_progress, 1);
    row->addWidget(m_cancel);
    column->addLayout(row);
    // An explicit hide keeps the panel from appearing along with its parent; say() is what shows
    // it.
    hide();

    m_hideTimer.setSingleShot(true);
    m_hideTimer.setInterval(kResultShownMs);
    connect(&m_hideTimer, &QTimer::timeout, this, &QWidget::hide);
    // The click only asks the client to cancel. The panel changes when fileCopyFinished comes
    // back.
    connect(m_cancel, &QPushButton::clicked, &m_client, &SpiceClient::cancelFileCopy);
    connect(&m_client, &SpiceClient::fileCopyProgress, this, &FileCopyPanel::onProgress);
    connect(&m_client, &SpiceClient::fileCopyFinished, this, &FileCopyPanel::onFinished);
}

// isVisible() is also false while a parent is hidden, so the message reads as empty then too.
QString FileCopyPanel::message() const { return isVisible() ? m_label->text() : QString(); }

void FileCopyPanel::copy(const QList<QUrl>& urls) {
    // Checked first because everything below may replace the text, the controls or m_subject,
    // which still belong to the running copy. The next progress report writes over this notice.
    if (m_client.isCopyingFiles()) {
        // Said over the running copy's panel, which keeps its progress and Cancel.
        m_label->setText(
            tr("%1 is still being copied. Drop more files once it has arrived.").arg(m_subject));
        return;
    }
    QStringList paths;
    // One unsuitable entry refuses the whole drop: a file followed by a folder copies nothing,
    // since the paths are handed over only after the loop.
    for (const QUrl& url : urls) {
        const QFileInfo file(url.toLocalFile());
        if (!url.isLocalFile() || !file.exists())
            return say(tr("Only files on this computer can be copied to the guest."));
        if (file.isDir())
            return say(
                tr("“%1” is a folder. Only files can be copied to the guest; to reach a whole "
                   "folder, share it with the guest in Edit.")
                    .arg(file.fileName()));
        // A device or a pipe has no end to copy to.
        if (!file.isFile())
            return say(tr("“%1” is not an ordinary file. Only files can be copied to the guest.")
                           .arg(file.fileName()));
        paths << file.absoluteFilePath();
    }
    // An empty list leaves the panel as it was.
    if (paths.isEmpty()) return;
    if (!m_client.hasSession())
        return say(
            tr("Files can be copied to the guest while it is running. Start it, then drop "
               "them again."));
    // Must come before the general test below, which would otherwise tell a user whose agent is
    // already connected to install one.
    if (m_client.isAgentConnected() && !m_client.canCopyFilesToGuest())
        return say(
            tr("The guest's SPICE agent doesn't take files: file transfers are turned off in "
               "the guest."));
    if (!m_client.canCopyFilesToGuest())
        return say(
            tr("Files can be copied only to a guest that runs the SPICE agent "
               "(spice-vdagent). Install it in the guest, or share a folder with it in Edit."));
    // Set before the copy starts, so that the signals it causes find the new name. One path gives
    // its quoted file name, three give “3 files”.
    m_subject = paths.size() == 1 ? tr("“%1”").arg(QFileInfo(paths.first()).fileName())
                                  : tr("%n files", nullptr, int(paths.size()));
    if (!m_client.copyFilesToGuest(paths)) return say(tr("The guest did not take the files."));
    say(tr("Copying %1 to the guest…").arg(m_subject));
    // say() has just hidden the bar and Cancel and started the timer; these lines undo that, so
    // they have to follow it.
    m_hideTimer.stop();
    m_progress->setValue(0);
    m_progress->show();
    m_cancel->show();
}

void FileCopyPanel::say(const QString& message) {
    m_label->setText(message);
    m_progress->hide();
    m_cancel->hide();
    place();
    show();
    raise();
    // Starting a running timer restarts it, so a newer message gets its full time.
    m_hideTimer.start();
}

void FileCopyPanel::onProgress(qint64 copied, qint64 total) {
    // Keeps the division below from dividing by zero while the total is unknown.
    if (total <= 0) return;
    // Multiplied before dividing, or integer division would give 0 until the end: 3,000 of 4,000
    // bytes gives 750.
    m_progress->setValue(int(copied * 1000 / total));
    const QLocale locale;
    // One arg() call with three values fills the places in a single pass, so a “%2” inside a file
    // name stays as it is.
    m_label->setText(
        tr("Copying %1 to the guest… %2 of %3")
            .arg(m_subject, locale.formattedDataSize(copied), locale.formattedDataSize(total)));
}

void FileCopyPanel::onFinished(bool cancelled, const QString& error) {
    if (cancelled)
        say(tr("The copy of %1 was cancelled.").arg(m_subject));
    else if (!error.isEmpty())
        say(tr("%1 couldn't be copied to the guest. (%2)").arg(m_subject, error));
    else
        say(tr("%1 arrived in the guest, in its user's Downloads or Desktop folder.")
                .arg(m_subject));
}

void FileCopyPanel::place() {
    const QWidget* view = parentWidget();
    // The width is the view's less 40, held between 160 and 560: a view 1000 wide gives 560 at x =
    // 220, one 400 wide gives 360 at x = 20.
    const int width = std::min(560, std::max(160, view->width() - 40));
    setFixedWidth(width);
    // The width is fixed first because the wrapped label's height depends on it, and the position
    // below uses that height.
    adjustSize();
    move((view->width() - width) / 2, view->height() - height() - 24);
}
