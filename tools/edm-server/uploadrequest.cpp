/*
 * Parses one HTTP/1.x upload from byte chunks as they arrive. feed buffers header bytes until the
 * blank line, checks the request line and fields, then counts body bytes up to Content-Length. One
 * buffer first holds header bytes, then the body bytes the caller has not yet taken with takeBody.
 * Every rejection goes through fail, which sets the status and reason, drops the buffer and leaves
 * the request Failed; feed then ignores further bytes.
 */
#include "uploadrequest.h"

#include <QList>
#include <QRegularExpression>
#include <QUrl>

namespace {

const QByteArray kEndOfHeader = QByteArrayLiteral("\r\n\r\n");
// 1 to 128 characters, and the first may not be a dot, so ".", ".." and hidden names never match.
const QRegularExpression kFileName(QStringLiteral("^[A-Za-z0-9_-][A-Za-z0-9._-]{0,127}$"));

bool isToken(const QByteArray& text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        // Bytes above 127 fail one test or the other, whether char is signed or not.
        if (c <= ' ' || c >= 127 || c == ':' || c == '"' || c == '(' || c == ')' || c == ','
            || c == '/' || c == ';' || c == '<' || c == '>' || c == '=' || c == '?' || c == '@'
            || c == '[' || c == ']' || c == '\\' || c == '{' || c == '}')
            return false;
    }
    return true;
}

bool isVisible(const QByteArray& text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        if (c <= ' ' || c >= 127)
            return false;
    }
    return true;
}

// Digits only: "+5", " 5" and "5e2" are not lengths.
bool parseLength(const QByteArray& text, qint64* length)
{
    // More than 18 digits could overflow qint64, so such text is refused before toLongLong;
    // eighteen nines still fit.
    if (text.isEmpty() || text.size() > 18)
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    *length = text.toLongLong();
    return true;
}

// `text` up to the first of `stops`.
QByteArray beforeAny(const QByteArray& text, const char* stops)
{
    // Starts at the full size, so text without any stop comes back whole.
    int end = text.size();
    for (const char* stop = stops; *stop; ++stop) {
        const int at = text.indexOf(*stop);
        if (at >= 0)
            end = qMin(end, at);
    }
    return text.left(end);
}

} // namespace

UploadRequest::UploadRequest()
    : UploadRequest(Limits())
{ }

UploadRequest::UploadRequest(Limits limits)
    : m_limits(limits)
{ }

UploadRequest::State UploadRequest::feed(const QByteArray& bytes)
{
    if (m_state == State::Header) {
        // Header bytes accumulate across calls, since the blank line may arrive split over two
        // chunks.
        m_buffer += bytes;
        return readHeader();
    }
    // In Complete or Failed, incoming bytes are dropped.
    if (m_state == State::Body)
        takeBodyBytes(bytes);
    return m_state;
}

QByteArray UploadRequest::takeBody()
{
    // Until the header is done the buffer holds header bytes, which are not body.
    if (m_state == State::Header)
        return {};
    QByteArray body;
    body.swap(m_buffer);
    return body;
}

QString UploadRequest::fileNameFor(const QByteArray& target, int sequence)
{
    QByteArray path = target;
    if (!path.startsWith('/'))
        path = QUrl::fromEncoded(target).path(QUrl::FullyEncoded).toLatin1();
    path = beforeAny(path, "?#");
    // Decoding only after taking the last segment keeps an encoded slash inside the name. For
    // example, /up/a%2Fb gives "a/b", which the pattern rejects, so upload-<sequence> is used.
    const QString name = QUrl::fromPercentEncoding(path.mid(path.lastIndexOf('/') + 1));
    if (kFileName.match(name).hasMatch())
        return name;
    return QStringLiteral("upload-%1").arg(sequence);
}

UploadRequest::State UploadRequest::fail(int status, const QString& error)
{
    m_state = State::Failed;
    m_status = status;
    m_error = error;
    m_buffer.clear();
    return m_state;
}

UploadRequest::State UploadRequest::readHeader()
{
    const int end = m_buffer.indexOf(kEndOfHeader);
    // No blank line yet and still within the limit: wait for more bytes.
    if (end < 0 && m_buffer.size() <= m_limits.maxHeaderBytes)
        return m_state;
    // The limit counts the header with its blank line. For example, with a limit of 16384, a blank
    // line found at 16381 ends at 16385 and fails with 431.
    if (end < 0 || end + kEndOfHeader.size() > m_limits.maxHeaderBytes)
        return fail(
            431, QStringLiteral("header larger than %1 bytes").arg(m_limits.maxHeaderBytes));
    const QByteArray head = m_buffer.left(end);
    // Bytes past the blank line already belong to the body.
    const QByteArray rest = m_buffer.mid(end + kEndOfHeader.size());
    m_buffer.clear();
    if (parseHeader(head) == State::Failed)
        return m_state;
    return startBody(rest);
}

UploadRequest::State UploadRequest::parseHeader(const QByteArray& head)
{
    const QList<QByteArray> lines = head.split('\n');
    for (const QByteArray& line : lines) {
        // Every line but the last must end in CR; the last line lost its CRLF along with the blank
        // line.
        if (&line != &lines.last() && !line.endsWith('\r'))
            return fail(400, QStringLiteral("header line not ended by CRLF"));
    }
    // A header of one line has no CR to drop from the request line.
    if (!parseRequestLine(lines.first().chopped(lines.size() > 1 ? 1 : 0)))
        return m_state;
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines.at(i);
        if (parseField(i + 1 < lines.size() ? line.chopped(1) : line) == State::Failed)
            return m_state;
    }
    // Checked after all fields, so a Transfer-Encoding field anywhere wins over a Content-Length.
    if (m_chunked)
        return fail(501, QStringLiteral("transfer codings are not supported"));
    if (m_contentLength < 0)
        return fail(411, QStringLiteral("no Content-Length"));
    if (m_contentLength > m_limits.maxBodyBytes)
        return fail(413, QStringLiteral("body larger than %1 bytes").arg(m_limits.maxBodyBytes));
    return m_state;
}

bool UploadRequest::parseRequestLine(const QByteArray& line)
{
    const QList<QByteArray> parts = line.split(' ');
    if (parts.size() != 3 || !isToken(parts.at(0)) || !isVisible(parts.at(1))
        || (parts.at(2) != "HTTP/1.1" && parts.at(2) != "HTTP/1.0")) {
        fail(400, QStringLiteral("malformed request line"));
        return false;
    }
    m_method = parts.at(0);
    m_target = parts.at(1);
    if (m_method != "POST" && m_method != "PUT") {
        fail(405, QStringLiteral("only POST and PUT are taken"));
        return false;
    }
    if (!m_target.startsWith('/') && !m_target.startsWith("http://")
        && !m_target.startsWith("https://")) {
        fail(400, QStringLiteral("malformed request target"));
        return false;
    }
    return true;
}

UploadRequest::State UploadRequest::parseField(const QByteArray& line)
{
    const int colon = line.indexOf(':');
    if (colon <= 0 || !isToken(line.left(colon)))
        return fail(400, QStringLiteral("malformed header field"));
    const QByteArray name = line.left(colon).toLower();
    const QByteArray value = line.mid(colon + 1).trimmed();
    if (name == "content-length") {
        qint64 length = -1;
        // A repeated Content-Length must carry the same value; a different one fails with 400.
        if (!parseLength(value, &length) || (m_contentLength >= 0 && length != m_contentLength))
            return fail(400, QStringLiteral("malformed Content-Length"));
        m_contentLength = length;
    } else if (name == "transfer-encoding") {
        // Any Transfer-Encoding value counts and is refused with 501 once all fields are read.
        m_chunked = true;
    } else if (name == "expect") {
        if (value.toLower() != "100-continue")
            return fail(417, QStringLiteral("unknown expectation"));
        m_expectsContinue = true;
    }
    return m_state;
}

UploadRequest::State UploadRequest::startBody(const QByteArray& rest)
{
    // A zero length completes at once, and rest is then ignored.
    m_state = m_contentLength == 0 ? State::Complete : State::Body;
    if (m_state == State::Body)
        takeBodyBytes(rest);
    return m_state;
}

void UploadRequest::takeBodyBytes(const QByteArray& bytes)
{
    // Only bytes up to the declared length are kept. For example, with length 10 and 4 received, a
    // 9-byte chunk keeps 6 bytes and completes.
    const qint64 wanted = qMin<qint64>(bytes.size(), m_contentLength - m_received);
    m_buffer += bytes.left(int(wanted));
    m_received += wanted;
    if (m_received == m_contentLength)
        m_state = State::Complete;
}
