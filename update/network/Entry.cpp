// The update check's HTTP requests over Qt Network, loaded by the program when its first check
// runs (update/NetworkModule.h).
#include "NetworkModule.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <array>

namespace {

// Wraps one QNetworkReply and passes its signals on to the owner. The reply is held weakly because
// the manager, its parent, may delete it first; the accessors then give their empty values.
class ReplyFetch final : public network_module::Fetch {
public:
    // The lambdas keep a reference to events, so the owner must outlive this object; FeedDownload
    // does, as it holds the fetch itself.
    ReplyFetch(QNetworkReply* reply, network_module::FetchEvents& events) : m_reply(reply) {
        // Each report is the last thing done here: the owner may destroy this from inside it.
        m_connections = {
            QObject::connect(reply, &QNetworkReply::metaDataChanged, reply,
                             [&events] { events.headersReceived(); }),
            QObject::connect(reply, &QNetworkReply::readyRead, reply,
                             [&events] { events.bodyReceived(); }),
            QObject::connect(reply, &QNetworkReply::finished, reply,
                             [&events] { events.requestFinished(); }),
        };
    }

    ~ReplyFetch() override {
        // Disconnecting comes first because abort() emits finished at once, which would call
        // requestFinished() on an owner that is dropping this fetch.
        for (const QMetaObject::Connection& connection : m_connections)
            QObject::disconnect(connection);
        if (!m_reply) return;
        m_reply->abort();
        // It may be the one reporting right now.
        m_reply->deleteLater();
    }

    int httpStatus() const override {
        // Before the headers arrive the attribute is an invalid QVariant, which toInt() turns into
        // 0.
        return m_reply ? m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    }

    qint64 announcedLength() const override {
        const QVariant length =
            m_reply ? m_reply->header(QNetworkRequest::ContentLengthHeader) : QVariant();
        // With -1 FeedDownload's early size test passes, leaving the limit to its count of
        // received bytes.
        return length.isValid() ? length.toLongLong() : -1;
    }

    QUrl redirectTarget() const override {
        if (!m_reply) return {};
        const QUrl location =
            m_reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
        return location.isEmpty() ? QUrl() : m_reply->url().resolved(location);
    }

    QByteArray readBody() override {
        // An aborted reply is closed, and reading a closed device would log a warning.
        return m_reply && m_reply->isReadable() ? m_reply->readAll() : QByteArray();
    }

    QString errorString() const override {
        return m_reply && m_reply->error() != QNetworkReply::NoError ? m_reply->errorString()
                                                                     : QString();
    }

    void abort() override {
        // Nothing may follow the abort: its finished signal can make the owner destroy this object
        // before the call returns.
        if (m_reply && m_reply->isRunning()) m_reply->abort();
    }

    bool isRunning() const override { return m_reply && m_reply->isRunning(); }

private:
    QPointer<QNetworkReply> m_reply;
    std::array<QMetaObject::Connection, 3> m_connections;
};

class ManagerSession final : public network_module::Session {
public:
    network_module::Fetch* get(const QUrl& url, const QList<QPair<QByteArray, QByteArray>>& headers,
                               network_module::FetchEvents& events) override {
        QNetworkRequest request(url);
        // The program checks each target against its address policy before anything is sent
        // to it, so none is followed here.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::ManualRedirectPolicy);
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                             QNetworkRequest::AlwaysNetwork);
        for (const auto& [name, value] : headers) request.setRawHeader(name, value);
        return new ReplyFetch(m_manager.get(request), events);
    }

private:
    // Shared by the session's requests, so connections can be reused. Destroying it deletes the
    // replies still parented to it.
    QNetworkAccessManager m_manager;
};

network_module::Session* createSession() { return new ManagerSession; }

}  // namespace

// C linkage keeps the symbol unmangled, so the loader can find it under kEntryPoint; default
// visibility exports it.
extern "C" __attribute__((visibility("default"))) const network_module::Entry*
halvern_network_entry() {
    // The version is fixed when the module is compiled, so it tells which header the module was
    // built against. Static storage keeps the returned pointer valid after the call.
    static const network_module::Entry entry{network_module::kInterfaceVersion, createSession};
    return &entry;
}
