#pragma once

#include <QList>
#include <QObject>
#include <QUrl>

/// Stands in for the browser: registered as the desktop's handler for web addresses, it records
/// what would have been opened.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;

public slots:
    void open(const QUrl& url) { opened.append(url); }
};
