#include "Error.h"

#include <QFileDevice>

#include <cstring>

Error::Error(QString domain, int code, QString localizedDescription, QVariantMap userInfo,
             std::shared_ptr<const Error> underlying)
    : m_domain(std::move(domain)),
      m_code(code),
      m_description(std::move(localizedDescription)),
      m_userInfo(std::move(userInfo)),
      m_underlying(std::move(underlying)),
      m_what(m_description.toUtf8()) {}

Error Error::fileSystem(const QString& action, int errnum) {
    auto cause = std::make_shared<const Error>(
        posixDomain, errnum, QString::fromLocal8Bit(std::strerror(errnum)));
    return Error(fileDomain, errnum, action, {}, std::move(cause));
}

Error Error::fileDevice(const QString& action, const QFileDevice& device) {
    auto cause = std::make_shared<const Error>(fileDomain, int(device.error()), device.errorString());
    return Error(fileDomain, int(device.error()), action, {}, std::move(cause));
}
