/*
 * Reads a descriptor chunk by chunk on each read notification, buffers the bytes and emits
 * lineRead for each newline. When the unfinished tail grows past the bound, it is discarded and
 * counted in m_dropping. lineDropped then reports that line's full length once its newline
 * arrives.
 */
#include "linereader.h"

#include <QSocketNotifier>

#include <cerrno>
#include <unistd.h>

LineReader::LineReader(int fd, int maxLineBytes, QObject* parent)
    : QObject(parent)
    , m_fd(fd)
    , m_maxLineBytes(maxLineBytes)
    , m_notifier(new QSocketNotifier(fd, QSocketNotifier::Read, this))
{
    connect(m_notifier, &QSocketNotifier::activated, this, &LineReader::onReadable);
}

void LineReader::onReadable()
{
    char chunk[64 * 1024];
    // One read per notification: the descriptor was readable, so it does not block.
    const ssize_t got = ::read(m_fd, chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    // End of input or a read error: the notifier is disabled so it stops firing, and finished is
    // emitted.
    if (got <= 0) {
        m_notifier->setEnabled(false);
        if (!m_buffer.isEmpty() && m_dropping == 0)
            emit lineRead(m_buffer); // a last line without its newline
        m_buffer.clear();
        emit finished();
        return;
    }
    m_buffer.append(chunk, int(got));
    splitLines();
}

void LineReader::splitLines()
{
    int start = 0;
    for (int end = m_buffer.indexOf('\n'); end >= 0; end = m_buffer.indexOf('\n', start)) {
        if (m_dropping > 0)
            emit lineDropped(m_dropping + end - start);
        else
            emit lineRead(m_buffer.mid(start, end - start));
        m_dropping = 0;
        start = end + 1;
    }
    m_buffer.remove(0, start);
    if (m_buffer.size() > m_maxLineBytes) {
        m_dropping += m_buffer.size();
        m_buffer.clear();
    }
}
