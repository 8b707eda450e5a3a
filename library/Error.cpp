/*
 * Builds errors that pair a sentence for the user with an underlying cause, which carries the bare
 * reason without that sentence.
 */
#include "Error.h"

#include <QFileDevice>

#include <cstring>

// m_what is made from the member m_description, since the parameter has already been moved from.
// This relies on m_description being declared before m_what.
Error::Error(QString domain, int code, QString localizedDescription, QVariantMap userInfo,
             std::shared_ptr<const Error> underlying)
    : m_domain(std::move(domain)),
      m_code(code),
      m_description(std::move(localizedDescription)),
      m_userInfo(std::move(userInfo)),
      m_underlying(std::move(underlying)),
      m_what(m_description.toUtf8()) {}

namespace {

/// Without the reason nobody can tell a full disk from a permission problem.
QString withReason(const QString& sentence, const QString& reason) {
    return reason.isEmpty() ? sentence
                            : sentence + QStringLiteral(" (") + reason + QLatin1Char(')');
}

// strerror() answers in the locale's encoding and may reuse its buffer, so the text is copied into
// a QString at once.
QString reasonOf(int errnum) { return QString::fromLocal8Bit(std::strerror(errnum)); }

}  // namespace

Error Error::fileSystem(const QString& action, int errnum) {
    const QString reason = reasonOf(errnum);
    auto cause = std::make_shared<const Error>(posixDomain, errnum, reason);
    return Error(fileDomain, errnum, withReason(action, reason), {}, std::move(cause));
}

Error Error::fileDevice(const QString& action, const QFileDevice& device) {
    auto cause =
        std::make_shared<const Error>(fileDomain, int(device.error()), device.errorString());
    // Outer error and cause share domain and code here; only their descriptions differ.
    return Error(fileDomain, int(device.error()), withReason(action, device.errorString()), {},
                 std::move(cause));
}
