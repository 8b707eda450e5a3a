#include "ClipboardSharing.h"

#include "SpiceClient.h"

#include <QClipboard>

ClipboardSharing::ClipboardSharing(SpiceClient& client, QClipboard& clipboard, QObject* parent)
    : QObject(parent), m_client(client), m_clipboard(clipboard) {
    connect(&m_clipboard, &QClipboard::dataChanged, this, [this] {
        if (!m_writingGuestText) offerHostText();
    });
    // An offer made before the agent was up was dropped by the library: make it again.
    connect(&m_client, &SpiceClient::agentConnectedChanged, this, [this](bool connected) {
        m_offered = false;
        if (connected) offerHostText();
    });
    connect(&m_client, &SpiceClient::guestClipboardOffered, this, [this] {
        m_offered = false;
        m_client.requestGuestClipboardText();
    });
    connect(&m_client, &SpiceClient::guestClipboardText, this, [this](const QByteArray& utf8) {
        m_writingGuestText = true;
        m_clipboard.setText(QString::fromUtf8(utf8), QClipboard::Clipboard);
        m_writingGuestText = false;
    });
    connect(&m_client, &SpiceClient::clipboardRequested, this, [this] {
        m_client.answerClipboardRequest(m_clipboard.text(QClipboard::Clipboard).toUtf8());
    });
}

void ClipboardSharing::offerHostText() {
    if (!m_client.isAgentConnected()) return;
    if (!m_clipboard.text(QClipboard::Clipboard).isEmpty()) {
        m_client.announceClipboardText();
        m_offered = true;
    } else if (m_offered) {
        m_client.releaseClipboard();
        m_offered = false;
    }
}
