/*
 * Shows one check result at a time in a dialog whose widgets are built once and refilled by
 * setResult. That method also stores the result's two addresses, which decide whether the link and
 * the download button are visible and which the click handlers later open. An outcome without an
 * address therefore hides the matching control.
 */
#include "UpdateResultWindow.h"

#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QString availableMessage(const AppcastItem& item, const QString& currentVersion) {
    // Both versions go in with one two-argument arg call, so a "%2" inside the feed's version text
    // is not replaced by the current version.
    QString message = UpdateResultWindow::tr("Halvern %1 is available. You have %2.")
                          .arg(item.displayVersion, currentVersion);
    if (item.publicationDate.isValid()) {
        message +=
            u' ' + UpdateResultWindow::tr("It was released on %1.")
                       .arg(QLocale().toString(item.publicationDate.date(), QLocale::LongFormat));
    }
    return message;
}

}  // namespace

UpdateResultWindow::UpdateResultWindow(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("updateResultWindow"));
    setWindowTitle(tr("Software Update"));
    setMinimumWidth(420);

    m_headline = new QLabel(this);
    m_headline->setObjectName(QStringLiteral("updateHeadline"));
    m_headline->setTextFormat(Qt::PlainText);
    QFont headlineFont = m_headline->font();
    headlineFont.setBold(true);
    headlineFont.setPointSizeF(headlineFont.pointSizeF() * 1.2);
    m_headline->setFont(headlineFont);

    m_message = new QLabel(this);
    m_message->setObjectName(QStringLiteral("updateMessage"));
    m_message->setTextFormat(Qt::PlainText);
    m_message->setWordWrap(true);
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse);

    m_releaseNotes = new QLabel(this);
    m_releaseNotes->setObjectName(QStringLiteral("releaseNotesLink"));
    // Rich text is needed for the anchor, which setResult builds from the address and a translated
    // label.
    m_releaseNotes->setTextFormat(Qt::RichText);
    // The label only reports the click, and the handler opens the stored address rather than the
    // text carried by the signal.
    connect(m_releaseNotes, &QLabel::linkActivated, this,
            [this] { QDesktopServices::openUrl(m_releaseNotesURL); });

    auto* buttons = new QDialogButtonBox(this);
    m_downloadButton = buttons->addButton(tr("Open Download Page"), QDialogButtonBox::AcceptRole);
    m_downloadButton->setObjectName(QStringLiteral("downloadButton"));
    QPushButton* close = buttons->addButton(QDialogButtonBox::Close);
    close->setObjectName(QStringLiteral("closeButton"));
    connect(m_downloadButton, &QPushButton::clicked, this, &UpdateResultWindow::openDownloadPage);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_headline);
    layout->addWidget(m_message);
    layout->addWidget(m_releaseNotes);
    layout->addStretch();
    layout->addWidget(buttons);
}

void UpdateResultWindow::setResult(const UpdateCheckResult& result, const QString& currentVersion) {
    // The window can be reused for another result. Without clearing, a failed check that follows
    // an available update would still offer the earlier download.
    m_downloadURL.clear();
    m_releaseNotesURL.clear();
    switch (result.outcome) {
        case UpdateCheckResult::Outcome::upToDate:
            m_headline->setText(tr("You're up to date."));
            m_message->setText(
                tr("Halvern %1 is the newest version available.").arg(currentVersion));
            break;
        case UpdateCheckResult::Outcome::updateAvailable:
            m_headline->setText(tr("A new version of Halvern is available."));
            // The item is dereferenced without a test here and below, so a result with this
            // outcome must carry a newestItem.
            m_message->setText(availableMessage(*result.newestItem, currentVersion));
            m_downloadURL = result.newestItem->downloadURL;
            m_releaseNotesURL = result.newestItem->releaseNotesURL;
            break;
        case UpdateCheckResult::Outcome::failed:
            m_headline->setText(tr("Halvern couldn't check for updates."));
            m_message->setText(result.errorDescription);
            break;
    }
    // The address is percent-encoded and then HTML-escaped, so a quote or an ampersand in it stays
    // inside the href attribute. With no address the anchor is still built, but the label is
    // hidden right after.
    m_releaseNotes->setText(QStringLiteral("<a href=\"%1\">%2</a>")
                                .arg(m_releaseNotesURL.toString(QUrl::FullyEncoded).toHtmlEscaped(),
                                     tr("Release Notes")));
    m_releaseNotes->setVisible(!m_releaseNotesURL.isEmpty());
    m_downloadButton->setVisible(!m_downloadURL.isEmpty());
    // Makes the Return key open the download page when there is one.
    if (!m_downloadURL.isEmpty()) m_downloadButton->setDefault(true);
}

void UpdateResultWindow::openDownloadPage() {
    // The browser downloads; installing is the package manager's job, not ours.
    QDesktopServices::openUrl(m_downloadURL);
    accept();
}
