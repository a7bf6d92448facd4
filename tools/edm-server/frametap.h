#pragma once

#include <QByteArray>
#include <QtGlobal>

// Reads along the bytes a device sends on its connection, as far as the server needs to see
// what Qt's WebSocket hides: past the HTTP upgrade request, then frame by frame, keeping the
// close code of the device's close frame exactly as written (Qt reports codes it does not know,
// such as 1013, as 1002). Payloads are skipped, never held: a device may send megabytes.
// Stops reading at anything that is no WebSocket stream. One per connection; any thread.
class FrameTap
{
public:
    // The code when the close frame carried none.
    static constexpr int kNoCode = 1005;

    void feed(const char* data, qint64 size);
    void feed(const QByteArray& bytes) { feed(bytes.constData(), bytes.size()); }

    bool sawClose() const { return m_closeCode >= 0; }
    // The code of the first close frame; -1 before one came.
    int closeCode() const { return m_closeCode; }
    quint64 frames() const { return m_frames; }
    bool broken() const { return m_state == State::Broken; }

private:
    enum class State { Request, Header, Payload, Broken };

    qint64 request(const char* data, qint64 size);
    qint64 header(const char* data, qint64 size);
    qint64 payload(const char* data, qint64 size);
    void frameDone();

    State m_state = State::Request;
    QByteArray m_pending; // the end of the request seen so far, or the frame header
    qint64 m_requestBytes = 0;
    int m_opcode = 0;
    quint64 m_left = 0; // payload bytes still to come
    QByteArray m_mask;
    QByteArray m_closePayload;
    quint64 m_frames = 0;
    int m_closeCode = -1;
};
