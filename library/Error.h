#pragma once

#include <QString>
#include <QVariantMap>

#include <exception>
#include <memory>

class QFileDevice;

/// A failure with a sentence a user understands. Every failure the core throws is an Error
/// (or a subclass): the views show localizedDescription() and never look at the kind.
/// domain and code identify the kind for reports; underlying() is the cause, when known.
class Error : public std::exception {
public:
    Error(QString domain, int code, QString localizedDescription, QVariantMap userInfo = {},
          std::shared_ptr<const Error> underlying = nullptr);

    const QString& domain() const { return m_domain; }
    int code() const { return m_code; }
    const QString& localizedDescription() const { return m_description; }
    const QVariantMap& userInfo() const { return m_userInfo; }
    /// The error that caused this one, or null.
    const Error* underlying() const { return m_underlying.get(); }

    const char* what() const noexcept override { return m_what.constData(); }

    /// A file-system failure: `action` is a sentence such as "The file “Config.json” couldn't
    /// be saved."; the sentence a user sees ends with the system's reason (errno text) in
    /// parentheses, which is also the underlying error.
    static Error fileSystem(const QString& action, int errnum);
    /// A failure of a QFile/QSaveFile operation; the reason is the device's own error string.
    static Error fileDevice(const QString& action, const QFileDevice& device);

    static inline const QString posixDomain = QStringLiteral("POSIX");
    static inline const QString fileDomain = QStringLiteral("Halvern.FileError");

private:
    QString m_domain;
    int m_code;
    QString m_description;
    QVariantMap m_userInfo;
    std::shared_ptr<const Error> m_underlying;
    QByteArray m_what;
};
