#pragma once

#include <QByteArray>
#include <QString>

// The binary frames of the diagnostic streams: the first 8 bytes are the stream's tag as text,
// the rest is output, appended to "<dir>/<tag>.bin". The tag comes from the peer, so it names a
// file only when it is 8 characters of [0-9A-Za-z_-]; anything else could leave the directory.
class StreamFiles
{
public:
    static constexpr int kTagSize = 8;

    struct Result
    {
        bool written = false;
        QString error; // why nothing was written
        QString tag;
        QString path;
        qint64 bytes = 0; // output bytes appended
    };

    explicit StreamFiles(const QString& dir);

    Result append(const QByteArray& frame) const;

    static bool isFileTag(const QByteArray& tag);

private:
    QString m_dir;
};
