#pragma once

#include "library/ModuleLoader.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

/// The update check's HTTP requests go through Qt Network, which brings Kerberos, libproxy,
/// the resolver and more; it lives in a module of its own, halvern_network, loaded when the
/// first check runs, so the program starts without them. The module only carries out one
/// request at a time as it is told: which addresses may be fetched, how many redirects are
/// followed, how long and how large a feed may be is decided here, by FeedDownload. Program
/// and module meet only through the abstract classes below.
namespace network_module {

/// Changes whenever anything in this header changes: a module built from other sources than
/// the program is refused rather than called.
inline constexpr int kInterfaceVersion = 1;

/// What a Fetch tells its owner, on the main thread. The owner may destroy the Fetch from
/// inside any of these.
class FetchEvents {
public:
    /// The response's status and headers have come.
    virtual void headersReceived() = 0;
    /// More of the body can be read.
    virtual void bodyReceived() = 0;
    /// The request is over: answered, failed or aborted.
    virtual void requestFinished() = 0;

protected:
    ~FetchEvents() = default;
};

/// One GET request. It follows no redirect and uses no cache: the owner decides what to do
/// with a redirect. Destroying it ends a request still running, without requestFinished().
class Fetch {
public:
    virtual ~Fetch() = default;
    /// The response's HTTP status; 0 while none has come.
    virtual int httpStatus() const = 0;
    /// The length the response announced for its body; -1 when it announced none.
    virtual qint64 announcedLength() const = 0;
    /// The response's Location, resolved against the address requested; empty when it has
    /// none.
    virtual QUrl redirectTarget() const = 0;
    /// What has come of the body since the last call (decompressed).
    virtual QByteArray readBody() = 0;
    /// Why the request failed, in the network library's words; empty when it did not (an
    /// HTTP error status is an answer, not a failure).
    virtual QString errorString() const = 0;
    /// Ends the request now; requestFinished() follows, possibly before this returns.
    virtual void abort() = 0;
    virtual bool isRunning() const = 0;
};

/// The connections that requests share.
class Session {
public:
    virtual ~Session() = default;
    /// Starts a GET of url with these request headers. The caller owns the result.
    virtual Fetch* get(const QUrl& url, const QList<QPair<QByteArray, QByteArray>>& headers,
                       FetchEvents& events) = 0;
};

/// The module's one exported symbol returns this.
struct Entry {
    int interfaceVersion;
    /// The caller owns the result; main thread only.
    Session* (*createSession)();
};

/// The name of the module's entry point, an `extern "C" const Entry* ()`.
inline constexpr char kEntryPoint[] = "halvern_network_entry";

/// The outcome of loading the module file at `path`: the entry, or the sentence for the user.
using LoadResult = module_loader::Loaded<Entry>;
LoadResult loadFrom(const QString& path);
/// Where this program looks for the module (module_loader::modulePath).
QString modulePath();
/// The module beside the program, loaded the first time this is called (main thread only)
/// and remembered.
const LoadResult& load();

}  // namespace network_module
