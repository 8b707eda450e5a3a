#pragma once

#include <QObject>

class QClipboard;
class SpiceClient;

/// Shares the desktop clipboard with the guest's, through the guest agent: text, and pictures
/// as PNG. What is copied on the desktop is offered to the guest, which fetches it when it
/// pastes; what is copied in the guest is fetched at once and put on the desktop clipboard.
class ClipboardSharing : public QObject {
    Q_OBJECT

public:
    ClipboardSharing(SpiceClient& client, QClipboard& clipboard, QObject* parent = nullptr);

private:
    void offerHostClipboard();

    SpiceClient& m_client;
    QClipboard& m_clipboard;
    /// Set while the guest's data is written to the desktop clipboard, so that the change is
    /// not offered back to the guest.
    bool m_writingGuestData = false;
    /// The guest's clipboard currently holds our offer.
    bool m_offered = false;
};
