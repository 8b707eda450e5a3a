#include "FeedDownload.h"

#include "HalvernBuildSettings.h"
#include "UpdateURLPolicy.h"

FeedDownload::FeedDownload(network_module::Session& network, const UpdateSettings& settings,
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
    m_deadline.start(settings.timeout);
    request(settings.feedURL);
}

void FeedDownload::request(const QUrl& url) {
    // Redirects are followed here, one request at a time, so that each target is checked
    // against the address policy before anything is sent to it.
    m_data.clear();
    m_fetch.reset(
        m_network.get(url,
                      {{"User-Agent", QByteArray("Halvern/") + halvern::build::applicationVersion},
                       {"Accept", "application/rss+xml, application/xml;q=0.9, */*;q=0.1"}},
                      *this));
}

FeedDownload::~FeedDownload() = default;

void FeedDownload::bodyReceived() {
    if (!m_fetch) return;
    // Read as it arrives (after any decompression), so an endless or inflating body is cut off
    // at the limit instead of piling up in the reply's buffer.
    m_data += m_fetch->readBody();
    if (m_data.size() > m_maximumSize) fail(tr("The update feed is too large."));
}

void FeedDownload::headersReceived() {
    if (m_fetch && m_fetch->announcedLength() > m_maximumSize)
        fail(tr("The update feed is too large."));
}

void FeedDownload::fail(const QString& description) {
    if (m_failure.isEmpty()) m_failure = description;
    // The abort reports at once, which lands in requestFinished().
    if (m_fetch && m_fetch->isRunning()) m_fetch->abort();
}

void FeedDownload::requestFinished() {
    if (m_reported || !m_fetch) return;
    if (m_failure.isEmpty()) bodyReceived();

    QString failure = m_failure;
    const int status = m_fetch->httpStatus();
    const QUrl target = m_fetch->redirectTarget();
    const bool redirected = failure.isEmpty() && !target.isEmpty() && status >= 300 && status < 400;
    if (failure.isEmpty()) {
        if (redirected && m_redirectsLeft <= 0)
            failure = tr("The update server redirected too many times.");
        else if (redirected && !isPermittedUpdateURL(target))
            failure = tr("The update server redirected to an address that isn't secure.");
        else if (!redirected && status >= 300)
            failure = tr("The update server answered with an error (HTTP %1).").arg(status);
        else if (!redirected && !m_fetch->errorString().isEmpty())
            failure = tr("The update server couldn't be reached (%1).").arg(m_fetch->errorString());
    }
    // From inside the fetch's own report, which the module allows.
    m_fetch.reset();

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
