/*
 * Fetches the feed through a chain of GET requests, one per redirect hop, which share one deadline
 * and one redirect budget. The reply's signals drive it: the size limit is enforced while headers
 * and data arrive, and complete() then either follows a redirect or reports. A failure noticed
 * midway is recorded by fail(), which aborts a running reply, so a started request still ends in
 * complete(). report() emits the outcome and schedules the object's deletion.
 */
#include "FeedDownload.h"

#include "HalvernBuildSettings.h"
#include "UpdateURLPolicy.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

FeedDownload::FeedDownload(QNetworkAccessManager& network, const UpdateSettings& settings,
                           QObject* parent)
    : QObject(parent),
      m_network(network),
      m_maximumSize(settings.maximumFeedSize),
      m_redirectsLeft(settings.maximumRedirects) {
    if (!isPermittedUpdateURL(settings.feedURL)) {
        // Reported on the next turn like every other outcome, so callers see one behaviour.
        QTimer::singleShot(0, this, [this] {
            report({}, tr("The update feed's address isn't a valid HTTPS address."));
        });
        return;
    }
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this,
            [this] { fail(tr("The update server didn't respond in time.")); });
    // Not restarted by request(), so slow redirects use up the same allowance as the final answer.
    m_deadline.start(settings.timeout);
    request(settings.feedURL);
}

void FeedDownload::request(const QUrl& url) {
    QNetworkRequest request(url);
    // Redirects are followed here, one request at a time, so that each target is checked
    // against the address policy before anything is sent to it.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setHeader(QNetworkRequest::UserAgentHeader,
                      QByteArray("Halvern/") + halvern::build::applicationVersion);
    request.setRawHeader("Accept", "application/rss+xml, application/xml;q=0.9, */*;q=0.1");

    // Drops the body of a redirect just followed: the size limit applies to each answer alone, and
    // the report holds only the last one.
    m_data.clear();
    m_reply = m_network.get(request);
    connect(m_reply, &QNetworkReply::metaDataChanged, this, &FeedDownload::checkAnnouncedLength);
    connect(m_reply, &QNetworkReply::readyRead, this, &FeedDownload::receive);
    connect(m_reply, &QNetworkReply::finished, this, &FeedDownload::complete);
}

FeedDownload::~FeedDownload() {
    if (m_reply) {
        // Disconnected first, because abort() emits finished and would otherwise call complete()
        // on an object being destroyed.
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
    }
}

void FeedDownload::receive() {
    // Read as it arrives (after any decompression), so an endless or inflating body is cut off
    // at the limit instead of piling up in the reply's buffer.
    m_data += m_reply->readAll();
    // Kept last: the abort inside fail() can run complete() before returning, which leaves m_reply
    // null.
    if (m_data.size() > m_maximumSize) fail(tr("The update feed is too large."));
}

void FeedDownload::checkAnnouncedLength() {
    const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
    // Refuses an oversized feed before its body is read. Without a length header, the check in
    // receive() still applies.
    if (length.isValid() && length.toLongLong() > m_maximumSize)
        fail(tr("The update feed is too large."));
}

void FeedDownload::fail(const QString& description) {
    // The first reason wins, and complete() prefers it to the cancellation error that the abort
    // causes.
    if (m_failure.isEmpty()) m_failure = description;
    // Emits finished at once, which lands in complete().
    if (m_reply && m_reply->isRunning()) m_reply->abort();
}

void FeedDownload::complete() {
    if (m_reported || !m_reply) return;
    // Collects bytes still unread. If they exceed the limit, fail() only records the reason, so
    // m_failure must be copied after this.
    if (m_failure.isEmpty() && m_reply->isReadable()) receive();

    QString failure = m_failure;
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QVariant location = m_reply->attribute(QNetworkRequest::RedirectionTargetAttribute);
    const bool redirected =
        failure.isEmpty() && location.isValid() && status >= 300 && status < 400;
    const QUrl target = m_reply->url().resolved(location.toUrl());
    if (failure.isEmpty()) {
        // With a budget of 5, five redirects are followed and the sixth fails. The HTTP status is
        // tested before error(), since a 404 sets both; with no HTTP answer the status is 0 and
        // error() decides.
        if (redirected && m_redirectsLeft <= 0)
            failure = tr("The update server redirected too many times.");
        else if (redirected && !isPermittedUpdateURL(target))
            failure = tr("The update server redirected to an address that isn't secure.");
        else if (!redirected && status >= 300)
            failure = tr("The update server answered with an error (HTTP %1).").arg(status);
        else if (!redirected && m_reply->error() != QNetworkReply::NoError)
            failure = tr("The update server couldn't be reached (%1).").arg(m_reply->errorString());
    }
    m_reply->disconnect(this);
    // Deleted later because this runs inside the reply's own signal.
    m_reply->deleteLater();
    m_reply = nullptr;

    if (redirected && failure.isEmpty()) {
        --m_redirectsLeft;
        request(target);
        return;
    }
    m_deadline.stop();
    report(failure.isEmpty() ? m_data : QByteArray(), failure);
}

void FeedDownload::report(const QByteArray& data, const QString& errorDescription) {
    if (m_reported) return;
    m_reported = true;
    emit finished(data, errorDescription);
    deleteLater();
}
