#pragma once

#include "update/UpdateCheckResult.h"

#include <QDialog>
#include <QUrl>

class QLabel;
class QPushButton;

/// The updater's own window for the outcome of a check: "You're up to date.", the new version
/// with its release notes and a button that opens the download page in the browser, or the
/// sentence saying why the check failed. Feed text is shown as plain text only.
class UpdateResultWindow : public QDialog {
    Q_OBJECT
public:
    explicit UpdateResultWindow(QWidget* parent = nullptr);

    /// Shows `result`; `currentVersion` is the running version's text.
    void setResult(const UpdateCheckResult& result, const QString& currentVersion);

private:
    void openDownloadPage();

    QLabel* m_headline;
    QLabel* m_message;
    QLabel* m_releaseNotes;
    QPushButton* m_downloadButton;
    QUrl m_downloadURL;
    QUrl m_releaseNotesURL;
};
