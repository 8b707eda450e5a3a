#pragma once

#include <QFrame>
#include <QList>
#include <QTimer>
#include <QUrl>

class QLabel;
class QProgressBar;
class QPushButton;
class SpiceClient;

/// Copies files dropped on a guest's display into the guest through its agent, and shows how
/// far it got, with Cancel, at the bottom of the display; then what became of them, for a few
/// seconds. Refusals (no agent, a folder, a copy already under way) are shown the same way.
class FileCopyPanel : public QFrame {
    Q_OBJECT

public:
    FileCopyPanel(SpiceClient& client, QWidget* parent);

    /// Starts copying the local files `urls` name, or says why not.
    void copy(const QList<QUrl>& urls);
    /// What the panel says now (empty while hidden).
    QString message() const;
    /// Keeps the panel at the bottom of its parent.
    void place();

private:
    void say(const QString& message);
    void onProgress(qint64 copied, qint64 total);
    void onFinished(bool cancelled, const QString& error);

    SpiceClient& m_client;
    QLabel* m_label;
    QProgressBar* m_progress;
    QPushButton* m_cancel;
    QTimer m_hideTimer;
    QString m_subject;
};
