#pragma once

#include <QObject>

class QClipboard;
class SpiceClient;

/// Shares text between the desktop clipboard and the guest's, through the guest agent.
/// Text copied on the desktop is offered to the guest, which fetches it when it pastes; text
/// copied in the guest is fetched at once and put on the desktop clipboard.
class ClipboardSharing : public QObject {
    Q_OBJECT

public:
    ClipboardSharing(SpiceClient& client, QClipboard& clipboard, QObject* parent = nullptr);

private:
    void offerHostText();

    SpiceClient& m_client;
    QClipboard& m_clipboard;
    /// Set while the guest's text is written to the desktop clipboard, so that the change is
    /// not offered back to the guest.
    bool m_writingGuestText = false;
    /// The guest's clipboard currently holds our offer.
    bool m_offered = false;
};
