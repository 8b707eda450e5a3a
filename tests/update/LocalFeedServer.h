#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include "update/UpdateSettings.h"

/// A small HTTP/1.1 server on 127.0.0.1 for feeds: each path answers with the response set for
/// it (404 otherwise).
class LocalFeedServer : public QObject {
    Q_OBJECT
public:
    struct Response {
        int status = 200;
        QByteArray body = {};
        QByteArray contentType = "application/rss+xml";
        /// For redirects: the Location header.
        QByteArray location = {};
        /// Accept the connection and the request, and never answer.
        bool silent = false;
        /// Without Content-Length the body ends when the connection closes.
        bool announceLength = true;
    };

    LocalFeedServer();

    void respond(const QString& path, Response response);
    QUrl url(const QString& path) const;
    int requestCount(const QString& path) const { return m_requests.value(path); }

private:
    void serve(QTcpSocket* socket);

    QTcpServer m_server;
    QHash<QString, Response> m_responses;
    QHash<QString, int> m_requests;
};

/// One release in a test feed.
struct FeedRelease {
    QString version;
    QString displayVersion = {};
    QString downloadURL = {};
    QString releaseNotesURL = {};
    QString pubDate = {};
};

/// An appcast listing `releases` in the usual shape: versions as namespaced elements.
QByteArray appcastFeed(const QList<FeedRelease>& releases);

/// Settings that check `feed` only when asked: the first automatic check would be an hour away.
UpdateSettings settingsFor(const QUrl& feed);
