/*
 * Opens a file by path once, without following a link and without blocking, and keeps it only if
 * it is a regular file. All reads are then served from that descriptor by offset.
 */
#include "platform/core/outsidefile.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

OutsideFile::OutsideFile(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(),
        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        // Only ENOENT counts as missing. Permission and other failures are reported as errors.
        m_missing = error == ENOENT;
        // O_NOFOLLOW names a link by ELOOP.
        m_error = error == ELOOP ? QStringLiteral("it is a symbolic link") : qt_error_string(error);
        return;
    }
    struct stat info = {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        m_error = QStringLiteral("it is not a regular file");
        ::close(fd);
        return;
    }
    m_fd = fd;
    m_size = qint64(info.st_size);
}

OutsideFile::~OutsideFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

QByteArray OutsideFile::read(qint64 offset, qint64 maxBytes) const
{
    QByteArray bytes;
    if (m_fd < 0 || maxBytes <= 0 || offset < 0)
        return bytes;
    // The buffer starts at no more than 64 KiB and doubles as it fills; for maxBytes 200000 it
    // grows 65536, 131072, 200000. Reading stops at the file's current end, not at size().
    bytes.resize(int(qMin<qint64>(maxBytes, 64 * 1024)));
    qint64 filled = 0;
    while (filled < maxBytes) {
        if (filled == bytes.size())
            bytes.resize(int(qMin<qint64>(maxBytes, qint64(bytes.size()) * 2)));
        const ssize_t n
            = ::pread(m_fd, bytes.data() + filled, size_t(bytes.size() - filled), offset + filled);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        filled += n;
    }
    bytes.resize(int(filled));
    return bytes;
}
