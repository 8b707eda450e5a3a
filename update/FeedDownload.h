#pragma once

#include "UpdateSettings.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

class QNetworkAccessManager;
class QNetworkReply;

/// One fetch of the update feed with every bound a download from the network needs: a permitted
/// address (UpdateURLPolicy) for the feed and for each redirect, at most `maximumRedirects`
/// redirects, `timeout` for the whole fetch, at most `maximumFeedSize` bytes held in memory.
/// Starts at once; `finished` comes exactly once, on a later turn of the event loop, after which
/// the object deletes itself. Destroying it earlier cancels the fetch without a report.
class FeedDownload : public QObject {
    Q_OBJECT
public:
    FeedDownload(QNetworkAccessManager& network, const UpdateSettings& settings,
                 QObject* parent = nullptr);
    ~FeedDownload() override;

signals:
    /// Either the feed's bytes with an empty description, or a sentence saying why there are
    /// none.
    void finished(const QByteArray& data, const QString& errorDescription);

private:
    void request(const QUrl& url);
    void receive();
    void checkAnnouncedLength();
    void fail(const QString& description);
    void complete();
    void report(const QByteArray& data, const QString& errorDescription);

    QNetworkAccessManager& m_network;
    QPointer<QNetworkReply> m_reply;
    QTimer m_deadline;
    QByteArray m_data;
    qint64 m_maximumSize;
    int m_redirectsLeft;
    QString m_failure;
    bool m_reported = false;
};
