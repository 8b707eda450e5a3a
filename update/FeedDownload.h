#pragma once

#include "NetworkModule.h"
#include "UpdateSettings.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

/// One fetch of the update feed with every bound a download from the network needs: a permitted
/// address (UpdateURLPolicy) for the feed and for each redirect, at most `maximumRedirects`
/// redirects, `timeout` for the whole fetch, at most `maximumFeedSize` bytes held in memory.
/// The requests themselves go through the network module's session. Starts at once;
/// `finished` comes exactly once, on a later turn of the event loop, after which the object
/// deletes itself. Destroying it earlier cancels the fetch without a report.
class FeedDownload : public QObject, private network_module::FetchEvents {
    Q_OBJECT
public:
    FeedDownload(network_module::Session& network, const UpdateSettings& settings,
                 QObject* parent = nullptr);
    ~FeedDownload() override;

signals:
    /// Either the feed's bytes with an empty description, or a sentence saying why there are
    /// none.
    void finished(const QByteArray& data, const QString& errorDescription);

private:
    void request(const QUrl& url);
    void headersReceived() override;
    void bodyReceived() override;
    void requestFinished() override;
    void fail(const QString& description);
    void report(const QByteArray& data, const QString& errorDescription);

    network_module::Session& m_network;
    std::unique_ptr<network_module::Fetch> m_fetch;
    QTimer m_deadline;
    QByteArray m_data;
    qint64 m_maximumSize;
    int m_redirectsLeft;
    QString m_failure;
    bool m_reported = false;
};
