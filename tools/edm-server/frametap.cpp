#include "frametap.h"

#include <algorithm>

namespace {

// An upgrade request is a few hundred bytes; more without its end is no WebSocket client.
constexpr qint64 kMaxRequestBytes = 64 * 1024;
constexpr int kCloseOpcode = 0x8;

} // namespace

void FrameTap::feed(const char* data, qint64 size)
{
    while (size > 0 && m_state != State::Broken) {
        qint64 used = 0;
        switch (m_state) {
        case State::Request:
            used = request(data, size);
            break;
        case State::Header:
            used = header(data, size);
            break;
        case State::Payload:
            used = payload(data, size);
            break;
        case State::Broken:
            break;
        }
        data += used;
        size -= used;
    }
}

qint64 FrameTap::request(const char* data, qint64 size)
{
    // Only the last three bytes are kept: enough to find "\r\n\r\n" across two reads.
    const QByteArray seen = m_pending + QByteArray::fromRawData(data, int(size));
    const int end = seen.indexOf("\r\n\r\n");
    if (end < 0) {
        m_requestBytes += size;
        m_pending = seen.right(3);
        if (m_requestBytes > kMaxRequestBytes)
            m_state = State::Broken;
        return size;
    }
    const qint64 used = end + 4 - m_pending.size();
    m_pending.clear();
    m_state = State::Header;
    return used;
}

qint64 FrameTap::header(const char* data, qint64 size)
{
    qint64 used = 0;
    while (m_pending.size() < 2 && used < size)
        m_pending += data[used++];
    if (m_pending.size() < 2)
        return used;
    if ((quint8(m_pending[1]) & 0x80) == 0) { // a device's frames are always masked
        m_state = State::Broken;
        return used;
    }
    // Then as many as the two call for: 2 or 8 length bytes and the 4-byte mask.
    const int length7 = quint8(m_pending[1]) & 0x7f;
    const int needed = 2 + (length7 == 126 ? 2 : length7 == 127 ? 8 : 0) + 4;
    while (m_pending.size() < needed && used < size)
        m_pending += data[used++];
    if (m_pending.size() < needed)
        return used;
    m_opcode = quint8(m_pending[0]) & 0x0f;
    const int length = quint8(m_pending[1]) & 0x7f;
    const int lengthBytes = length == 126 ? 2 : length == 127 ? 8 : 0;
    m_left = quint64(length);
    if (lengthBytes) {
        m_left = 0;
        for (int i = 0; i < lengthBytes; ++i)
            m_left = (m_left << 8) | quint8(m_pending[2 + i]);
    }
    m_mask = m_pending.right(4);
    m_pending.clear();
    m_closePayload.clear();
    m_state = State::Payload;
    if (m_left == 0)
        frameDone();
    return used;
}

qint64 FrameTap::payload(const char* data, qint64 size)
{
    const qint64 used = qint64(std::min<quint64>(m_left, quint64(size)));
    // A close payload is at most 125 bytes; only its first two, the code, matter.
    if (m_opcode == kCloseOpcode && m_closePayload.size() < 2)
        m_closePayload.append(data, int(std::min<qint64>(used, 2 - m_closePayload.size())));
    m_left -= quint64(used);
    if (m_left == 0)
        frameDone();
    return used;
}

void FrameTap::frameDone()
{
    ++m_frames;
    if (m_opcode == kCloseOpcode && m_closeCode < 0) {
        if (m_closePayload.size() < 2) {
            m_closeCode = kNoCode;
        } else {
            const int high = quint8(m_closePayload[0] ^ m_mask[0]);
            const int low = quint8(m_closePayload[1] ^ m_mask[1]);
            m_closeCode = (high << 8) | low;
        }
    }
    m_state = State::Header;
}
