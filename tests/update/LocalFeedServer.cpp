/*
 * Answers HTTP requests with prepared responses and builds the feeds and settings the update tests
 * share. All of it runs on the thread that owns the server, driven by socket signals, so a test
 * must run an event loop to get an answer. What has to outlast one readyRead, the unprocessed
 * bytes and the silent flag, is kept as dynamic properties on the socket itself.
 */
#include "LocalFeedServer.h"

#include <QHostAddress>

LocalFeedServer::LocalFeedServer() {
    // Port 0 lets the system pick a free port, so servers can run side by side; url() reads the
    // chosen port back.
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        // One newConnection signal can stand for several waiting connections, so all of them are
        // taken.
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            // Moves ownership from m_server to this object, which deletes the connections still
            // open at the end; one that closes earlier deletes itself.
            socket->setParent(this);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

// A second call for the same path replaces the response, which counts for requests handled from
// then on.
void LocalFeedServer::respond(const QString& path, Response response) {
    m_responses.insert(path, std::move(response));
}

// The path follows the port directly, so it must begin with a slash.
QUrl LocalFeedServer::url(const QString& path) const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
}

void LocalFeedServer::serve(QTcpSocket* socket) {
    // Connections stay open between requests, as most servers keep them; a request ends at its
    // blank line (the client sends no bodies).
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    qsizetype end;
    // A request can arrive in pieces, and several can arrive at once. With "GET /a ...", a blank
    // line and the start of "GET /b" in the buffer, /a is answered and the rest waits for more
    // data.
    while (!socket->property("silent").toBool() && (end = buffer.indexOf("\r\n\r\n")) >= 0) {
        const QByteArray request = buffer.left(end);
        buffer.remove(0, end + 4);
        // The second word of the request line: "GET /feed HTTP/1.1" gives "/feed". A query string
        // would be part of the key.
        const QString path =
            QString::fromLatin1(request.left(request.indexOf("\r\n")).split(' ').value(1));
        // Counted before the lookup, so 404s and unanswered requests are included in
        // requestCount().
        m_requests[path] += 1;

        const Response response = m_responses.value(path, Response{404, "Not Found", "text/plain"});
        if (response.silent) {
            // Remembered on the socket, so later data on this connection gets no answer either.
            socket->setProperty("silent", true);
            break;
        }
        QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + " Test\r\n";
        head += "Content-Type: " + response.contentType + "\r\n";
        if (!response.location.isEmpty()) head += "Location: " + response.location + "\r\n";
        if (response.announceLength)
            head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
        else
            head += "Connection: close\r\n";
        socket->write(head + "\r\n" + response.body);
        // Closing marks the end of a body sent without a length. disconnectFromHost() first lets
        // the pending data go out.
        if (!response.announceLength) socket->disconnectFromHost();
    }
    socket->setProperty("buffer", buffer);
}

UpdateSettings settingsFor(const QUrl& feed) {
    using namespace std::chrono_literals;
    UpdateSettings settings;
    settings.feedURL = feed;
    settings.checkInterval = 24h;
    settings.firstCheckDelay = 1h;  // no automatic check while a test runs
    // Shorter than the 10 seconds the tests wait for a result, so a stuck request is reported as a
    // timeout.
    settings.timeout = 5s;
    return settings;
}

// Leaves out the elements of empty fields, so {"1.9"} yields just a title and a version, and an
// empty list yields a channel without items. Version and date are inserted unescaped and must not
// contain markup characters; the other fields are escaped, since an "&" in an address would break
// the XML.
QByteArray appcastFeed(const QList<FeedRelease>& releases) {
    QByteArray xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<rss version=\"2.0\" xmlns:ac=\"urn:example:appcast\">\n<channel>\n"
        "<title>Halvern</title>\n";
    for (const FeedRelease& release : releases) {
        xml += "<item>\n<title>Halvern " + release.version.toUtf8() + "</title>\n";
        if (!release.pubDate.isEmpty())
            xml += "<pubDate>" + release.pubDate.toUtf8() + "</pubDate>\n";
        xml += "<ac:version>" + release.version.toUtf8() + "</ac:version>\n";
        if (!release.displayVersion.isEmpty())
            xml += "<ac:shortVersionString>" + release.displayVersion.toHtmlEscaped().toUtf8() +
                   "</ac:shortVersionString>\n";
        if (!release.releaseNotesURL.isEmpty())
            xml += "<ac:releaseNotesLink>" + release.releaseNotesURL.toHtmlEscaped().toUtf8() +
                   "</ac:releaseNotesLink>\n";
        if (!release.downloadURL.isEmpty())
            xml += "<link>" + release.downloadURL.toHtmlEscaped().toUtf8() + "</link>\n";
        xml += "</item>\n";
    }
    xml += "</channel>\n</rss>\n";
    return xml;
}
