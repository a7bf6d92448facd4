#pragma once

#include <QByteArray>
#include <QString>

// A file that another program writes, opened by the agent for reading: the picture the screen
// tool leaves, the reboot log, the phone's log file. The agent runs as root and such files lie in
// places other users can write to, so a symbolic link planted there could make it read (and
// upload) a file only root may read, and a FIFO could hold a thread forever in open(2).
//
// The file is therefore opened without following a link in its last component and without
// blocking, and is taken only when it is a regular file. Everything after the open works on the
// descriptor, so a file swapped after the check is not read either.
//
// Not thread-safe; one object per reader.
class OutsideFile
{
public:
    // Opens the file at `path` (a path on this machine, resolved under the sysroot).
    explicit OutsideFile(const QString& path);
    ~OutsideFile();
    OutsideFile(const OutsideFile&) = delete;
    OutsideFile& operator=(const OutsideFile&) = delete;

    bool isOpen() const { return m_fd >= 0; }
    // Why the file is not open: missing, a link, not a regular file, ...; empty when it is.
    const QString& error() const { return m_error; }
    // Whether it is missing altogether, which callers often treat as no news.
    bool missing() const { return m_missing; }
    int descriptor() const { return m_fd; }
    // Its size when it was opened.
    qint64 size() const { return m_size; }

    // Up to `maxBytes` from `offset` on; fewer at the end of the file or on a read error.
    QByteArray read(qint64 offset, qint64 maxBytes) const;

private:
    int m_fd = -1;
    qint64 m_size = 0;
    bool m_missing = false;
    QString m_error;
};
