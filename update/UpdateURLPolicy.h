#pragma once

#include <QUrl>

/// Whether the updater may fetch from or send the user's browser to `url`: https anywhere, plain
/// http only on a loopback address (a feed served on the same machine). Every other scheme —
/// file, data, a desktop's custom handlers — is refused, so a feed cannot make the application
/// open anything but a web page.
bool isPermittedUpdateURL(const QUrl& url);
