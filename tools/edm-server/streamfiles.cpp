/*
 * Appends the payload of each tagged binary frame to a per-tag file in the directory given at
 * construction, after checking that the tag can only name a file there. append opens the file anew
 * for every frame, so frames with the same tag accumulate in arrival order and nothing stays open
 * between calls.
 */
#include "streamfiles.h"

#include <QDir>
#include <QFile>

namespace {

// A Result whose written is false; the tag is kept so the failure can still be tied to a stream.
StreamFiles::Result failed(const QString& error, const QString& tag = QString())
{
    StreamFiles::Result result;
    result.error = error;
    result.tag = tag;
    return result;
}

bool isTagChar(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'
        || c == '-';
}

} // namespace

StreamFiles::StreamFiles(const QString& dir)
    : m_dir(dir)
{ }

StreamFiles::Result StreamFiles::append(const QByteArray& frame) const
{
    if (frame.size() < kTagSize)
        return failed(QStringLiteral("binary frame shorter than its tag"));
    const QByteArray tag = frame.left(kTagSize);
    if (!isFileTag(tag))
        return failed(QStringLiteral("tag is not 8 characters of [0-9A-Za-z_-]"),
            QString::fromLatin1(tag.toHex()));
    Result result;
    result.tag = QString::fromLatin1(tag);
    result.path = QDir(m_dir).absoluteFilePath(result.tag + QStringLiteral(".bin"));
    QFile file(result.path);
    // Append mode creates the file on the first frame and adds to it afterwards. A frame of
    // exactly 8 bytes still creates the file and succeeds with 0 bytes written.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return failed(file.errorString(), result.tag);
    const qint64 size = frame.size() - kTagSize;
    if (file.write(frame.constData() + kTagSize, size) != size)
        return failed(file.errorString(), result.tag);
    result.written = true;
    result.bytes = size;
    return result;
}

bool StreamFiles::isFileTag(const QByteArray& tag)
{
    if (tag.size() != kTagSize)
        return false;
    for (const char c : tag) {
        if (!isTagChar(c))
            return false;
    }
    return true;
}
