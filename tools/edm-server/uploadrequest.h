#pragma once

#include <QByteArray>
#include <QString>

// One HTTP upload (POST or PUT with a Content-Length body), read incrementally from a connection
// of any peer: the header and the body are bounded, and a request that is malformed, too large
// or of a kind this server does not take ends in a failure with the status to answer.
// One request per connection; bytes after the body are ignored.
class UploadRequest
{
public:
    enum class State { Header, Body, Complete, Failed };

    struct Limits
    {
        int maxHeaderBytes = 16 * 1024;
        qint64 maxBodyBytes = qint64(64) << 20;
    };

    UploadRequest();
    explicit UploadRequest(Limits limits);

    // Body bytes that arrive are kept for takeBody(), so the caller can write them out as they
    // come instead of holding the whole body.
    State feed(const QByteArray& bytes);
    QByteArray takeBody();

    State state() const { return m_state; }
    int status() const { return m_status; } // Failed: the HTTP status to answer
    QString error() const { return m_error; }
    QByteArray method() const { return m_method; }
    QByteArray target() const { return m_target; }
    qint64 contentLength() const { return m_contentLength; }
    qint64 received() const { return m_received; }
    bool expectsContinue() const { return m_expectsContinue; }

    // The last path segment of the target when it is a plain file name (letters, digits, ".",
    // "_" and "-", not starting with "."), else "upload-<sequence>": the name comes from the
    // peer and must not lead out of the upload directory.
    static QString fileNameFor(const QByteArray& target, int sequence);

private:
    State fail(int status, const QString& error);
    State readHeader();
    State parseHeader(const QByteArray& head);
    bool parseRequestLine(const QByteArray& line);
    State parseField(const QByteArray& line);
    State startBody(const QByteArray& rest);
    void takeBodyBytes(const QByteArray& bytes);

    Limits m_limits;
    State m_state = State::Header;
    QByteArray m_buffer; // header bytes so far, then body bytes not yet taken
    int m_status = 0;
    QString m_error;
    QByteArray m_method;
    QByteArray m_target;
    qint64 m_contentLength = -1;
    qint64 m_received = 0;
    bool m_expectsContinue = false;
    bool m_chunked = false;
};
