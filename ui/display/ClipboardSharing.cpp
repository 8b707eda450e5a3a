/*
 * Connects the desktop clipboard's change signal and the client's agent and clipboard signals to
 * carry copies both ways. Desktop changes go out as a list of types, with the bytes sent only on
 * request; guest offers are answered with an immediate request, and the reply is written to the
 * desktop. Two flags keep the directions apart: one mutes the echo of our own write, the other
 * records whether there is an offer to withdraw.
 */
#include "ClipboardSharing.h"

#include "SpiceClient.h"

#include <QBuffer>
#include <QClipboard>
#include <QImage>
#include <QMimeData>

namespace {

using Type = SpiceClient::ClipboardType;

// A null image cannot be encoded, so it gives an empty array.
QByteArray pngOf(const QImage& image) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

}  // namespace

ClipboardSharing::ClipboardSharing(SpiceClient& client, QClipboard& clipboard, QObject* parent)
    : QObject(parent), m_client(client), m_clipboard(clipboard) {
    connect(&m_clipboard, &QClipboard::dataChanged, this, [this] {
        if (!m_writingGuestData) offerHostClipboard();
    });
    // An offer made before the agent was up was dropped by the library: make it again.
    connect(&m_client, &SpiceClient::agentConnectedChanged, this, [this](bool connected) {
        // Cleared on disconnect as well, so an offer from an earlier agent session is never
        // released in a later one.
        m_offered = false;
        if (connected) offerHostClipboard();
    });
    connect(&m_client, &SpiceClient::guestClipboardOffered, this, [this](const QList<Type>& types) {
        // The guest's own copy has replaced ours; a later empty desktop clipboard must not send a
        // release for it.
        m_offered = false;
        // Text that comes with a picture is usually its name or address: the picture is what
        // was copied.
        m_client.requestGuestClipboard(types.contains(Type::png) ? Type::png : Type::text);
    });
    connect(&m_client, &SpiceClient::guestClipboardData, this,
            [this](Type type, const QByteArray& data) {
                QImage image;
                // Decoded before the flag is raised, so leaving early cannot leave desktop changes
                // muted.
                if (type == Type::png && !image.loadFromData(data, "PNG"))
                    return;  // nothing a desktop could paste
                m_writingGuestData = true;
                if (type == Type::png)
                    m_clipboard.setImage(image, QClipboard::Clipboard);
                else
                    m_clipboard.setText(QString::fromUtf8(data), QClipboard::Clipboard);
                m_writingGuestData = false;
            });
    // Reads the clipboard when the guest asks, not when the offer was made, so the answer carries
    // the current content.
    connect(&m_client, &SpiceClient::clipboardRequested, this, [this](Type type) {
        m_client.answerClipboardRequest(
            type, type == Type::png ? pngOf(m_clipboard.image(QClipboard::Clipboard))
                                    : m_clipboard.text(QClipboard::Clipboard).toUtf8());
    });
}

void ClipboardSharing::offerHostClipboard() {
    if (!m_client.isAgentConnected()) return;
    QList<Type> types;
    if (const QMimeData* data = m_clipboard.mimeData(QClipboard::Clipboard)) {
        if (data->hasImage()) types << Type::png;
        if (data->hasText() && !data->text().isEmpty()) types << Type::text;
    }
    if (!types.isEmpty()) {
        m_client.announceClipboard(types);
        m_offered = true;
    } else if (m_offered) {
        // Sent only if an offer stands: clearing the desktop clipboard after copying text releases
        // once, and clearing it again sends nothing.
        m_client.releaseClipboard();
        m_offered = false;
    }
}
