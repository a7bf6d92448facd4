#pragma once

#include <QByteArray>
#include <QObject>

class QSocketNotifier;

// Lines from a file descriptor (standard input) as they arrive, without blocking the event loop.
// A line longer than the bound is dropped whole and reported, so a runaway writer cannot make
// the server hold unbounded input. Main thread.
class LineReader : public QObject
{
    Q_OBJECT
public:
    LineReader(int fd, int maxLineBytes, QObject* parent = nullptr);

signals:
    void lineRead(const QByteArray& line);
    void lineDropped(int bytes);
    void finished();

private:
    void onReadable();
    void splitLines();

    int m_fd;
    int m_maxLineBytes;
    QSocketNotifier* m_notifier;
    QByteArray m_buffer;
    int m_dropping = 0; // bytes of an overlong line dropped so far; its rest is dropped too
};
