/*
 * Forwards the lines appended to one log file as UDP syslog datagrams. start() checks the
 * destination, notes the file's current end, and then connects either straight to a literal
 * address or after a non-blocking host lookup. beginForwarding() arms the single-shot timer, and
 * poll() rearms it every time. Each poll compares the name's device and inode with the open
 * descriptor to detect rotation, and the size with m_offset to detect truncation. It then reads
 * from m_offset with pread, cuts the bytes into lines and sends each line through sendLine().
 * m_fd, m_offset, m_partial and m_warned are shared by poll(), reopen() and readAvailable().
 */
#include "platform/process/syslogforwarder.h"

#include "platform/core/orvlogger.h"

#include <QFile>
#include <QHostInfo>
#include <QTimer>
#include <QUdpSocket>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Interval used only after a poll has reached the end of the file; a poll cut short by the read
// budget is followed by one at 0 ms.
constexpr int kPollMs = 250;
// One datagram per line; a line longer than this goes in pieces (receivers are only bound to
// take 480 octets, and common ones take a few KiB).
constexpr int kMaxLine = 4096;
// Reading stops after this much per poll and goes on at once, so a large backlog does not hold
// the event loop.
constexpr qint64 kMaxReadPerPoll = 1024 * 1024;
const QString kScheme = QStringLiteral("udp://");

// Checks only the character set and the overall length; a literal IPv4 address passes here because
// it has only digits and dots.
bool isHostName(const QString& host)
{
    if (host.isEmpty() || host.size() > 253)
        return false;
    for (const QChar c : host) {
        const bool allowed = (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
            || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('.')
            || c == QLatin1Char('-') || c == QLatin1Char('_');
        if (!allowed)
            return false;
    }
    return true;
}

bool isIpv6Literal(const QString& host)
{
    // Host names and IPv4 text give another protocol, so they fail here.
    return QHostAddress(host).protocol() == QAbstractSocket::IPv6Protocol;
}

// Null text: no port given. Otherwise 1-65535 in plain digits.
bool parsePort(const QString& text, quint16* port)
{
    // A null port stands for "no colon at all" and leaves *port at its default of 514. "host:"
    // gives an empty, non-null text and is rejected on the next line.
    if (text.isNull())
        return true;
    if (text.isEmpty() || text.size() > 5)
        return false;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    // Five digits at most, so toUInt cannot overflow. "99999" is refused below, and "00514" is
    // accepted as 514.
    const uint value = text.toUInt();
    if (value == 0 || value > 65535)
        return false;
    *port = quint16(value);
    return true;
}

// Splits "[v6]:port", "v6", "host:port" or "host" into its host and port texts.
bool splitHostPort(const QString& text, QString* host, QString* port)
{
    // "[::1]:5514" gives close 4, host "::1" and port "5514". "[::1]x" fails. "[::1]:" yields an
    // empty port, which parsePort refuses.
    if (text.startsWith(QLatin1Char('['))) {
        const int close = text.indexOf(QLatin1Char(']'));
        if (close < 0)
            return false;
        *host = text.mid(1, close - 1);
        const QString after = text.mid(close + 1);
        if (!after.isEmpty() && !after.startsWith(QLatin1Char(':')))
            return false;
        if (!after.isEmpty())
            *port = after.mid(1);
        return isIpv6Literal(*host);
    }
    // Two or more colons mean a bare IPv6 literal, so "::1:514" is taken as the whole address, not
    // as port 514.
    if (text.count(QLatin1Char(':')) > 1) {
        *host = text;
        return isIpv6Literal(*host);
    }
    // One colon at most: "loghost:5514" splits at the colon, and "loghost" has no port.
    const int colon = text.indexOf(QLatin1Char(':'));
    *host = colon < 0 ? text : text.left(colon);
    if (colon >= 0)
        *port = text.mid(colon + 1);
    return isHostName(*host);
}

} // namespace

// The number starts at 514 and is replaced only when a port text was given. *destination is
// written only on success.
bool SyslogForwarder::parseDestination(const QString& text, Destination* destination)
{
    QString rest = text.trimmed();
    if (rest.startsWith(kScheme, Qt::CaseInsensitive))
        rest = rest.mid(kScheme.size());
    QString host;
    QString port;
    quint16 number = 514;
    if (!splitHostPort(rest, &host, &port) || !parsePort(port, &number))
        return false;
    destination->host = host;
    destination->port = number;
    return true;
}

QByteArray SyslogForwarder::datagram(
    const QByteArray& line, const QDateTime& timeUtc, const QByteArray& hostName)
{
    // Converted to UTC again, so a local time passed in still gives a "Z" timestamp.
    return "<13>1 " + timeUtc.toUTC().toString(Qt::ISODateWithMs).toLatin1() + ' ' + hostName
        + " - - - " + line;
}

QByteArray SyslogForwarder::syslogHostName(const QString& name)
{
    QByteArray result;
    // Cut to 255 bytes, then only bytes 0x21 to 0x7E are kept; "my host" becomes "myhost". Since
    // char is signed here, bytes of 128 and above are negative and are dropped.
    for (const char c : name.toLatin1().left(255)) {
        if (c > ' ' && c < 127)
            result.append(c);
    }
    return result.isEmpty() ? QByteArrayLiteral("-") : result;
}

SyslogForwarder::SyslogForwarder(const QString& logPath, QObject* parent)
    : QObject(parent)
    , m_path(logPath)
    , m_hostName(syslogHostName(QHostInfo::localHostName()))
    , m_timer(new QTimer(this))
    , m_socket(new QUdpSocket(this))
{
    // Single-shot: every poll decides its own next delay, so polls never overlap or queue up.
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &SyslogForwarder::poll);
}

SyslogForwarder::~SyslogForwarder()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// Returns true before the host is resolved; a failed lookup is reported later through failed().
bool SyslogForwarder::start(const QString& destination)
{
    Destination parsed;
    if (!parseDestination(destination, &parsed)) {
        orvError(QStringLiteral("syslog destination \"%1\" is not valid; expected udp://host:port, "
                                "host:port or host")
                     .arg(destination));
        return false;
    }
    m_hostText = parsed.host;
    m_port = parsed.port;
    // The end is taken now, so lines written while the host name resolves are still sent.
    if (QFile::exists(m_path))
        reopen(true);
    QHostAddress literal;
    if (literal.setAddress(parsed.host))
        beginForwarding(literal);
    else
        QHostInfo::lookupHost(
            parsed.host, this, [this](const QHostInfo& info) { onResolved(info); });
    return true;
}

void SyslogForwarder::onResolved(const QHostInfo& info)
{
    // Only the first resolved address is used.
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
        orvError(QStringLiteral("syslog destination host \"%1\" cannot be resolved: %2")
                     .arg(m_hostText, info.errorString()));
        emit failed();
        return;
    }
    beginForwarding(info.addresses().first());
}

void SyslogForwarder::beginForwarding(const QHostAddress& address)
{
    m_address = address;
    orvInfo(QStringLiteral("syslog: forwarding %1 to %2 port %3")
                .arg(m_path, address.toString())
                .arg(m_port));
    // The first poll runs on the next pass of the event loop.
    m_timer->start(0);
}

void SyslogForwarder::poll()
{
    struct stat byName;
    const bool exists = ::stat(QFile::encodeName(m_path).constData(), &byName) == 0;
    struct stat opened;
    // With no descriptor open, each poll retries the open. "Does not exist" is reported once,
    // through the same m_warned flag that reopen() uses.
    if (m_fd < 0) {
        if (exists && reopen(false)) {
            orvInfo(QStringLiteral("syslog: %1 appeared; following it").arg(m_path));
        } else if (!exists && !m_warned) {
            orvWarning(QStringLiteral("syslog: %1 does not exist; waiting for it").arg(m_path));
            m_warned = true;
        }
    } else if (exists && (byName.st_dev != m_device || byName.st_ino != m_inode)) {
        // The old descriptor is drained before it is closed, so nothing written before the
        // rotation is lost.
        readAvailable(); // what was written to the old file before it was rotated
        orvInfo(QStringLiteral("syslog: %1 was replaced; following the new file").arg(m_path));
        reopen(false);
    } else if (::fstat(m_fd, &opened) == 0 && opened.st_size < m_offset) {
        orvInfo(QStringLiteral("syslog: %1 was truncated; reading from its start").arg(m_path));
        m_offset = 0;
        m_partial.clear();
    }
    m_timer->start(readAvailable() ? 0 : kPollMs);
}

// A file that cannot be opened is tried again at every poll but reported once.
bool SyslogForwarder::reopen(bool atEnd)
{
    // The offset and any incomplete line are reset even when the open then fails, so a later
    // success never joins lines from two files.
    if (m_fd >= 0)
        ::close(m_fd);
    m_partial.clear();
    m_offset = 0;
    m_fd = ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_CLOEXEC);
    struct stat opened;
    if (m_fd < 0 || ::fstat(m_fd, &opened) != 0) {
        if (!m_warned)
            orvWarning(QStringLiteral("syslog: cannot open %1: %2")
                           .arg(m_path, QString::fromLocal8Bit(std::strerror(errno))));
        m_warned = true;
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        return false;
    }
    m_warned = false;
    m_device = opened.st_dev;
    m_inode = opened.st_ino;
    // Only start() asks for the end; files found later are read from byte 0.
    m_offset = atEnd ? qint64(opened.st_size) : 0;
    return true;
}

// True when the budget ran out before the end of the file.
bool SyslogForwarder::readAvailable()
{
    // pread keeps the position in m_offset rather than in the descriptor. The reads are 16 KiB
    // each, so at most 64 fit in the 1 MiB budget. A file that ends exactly on the budget returns
    // true, and the next poll then reads 0 bytes.
    if (m_fd < 0)
        return false;
    char buffer[16384];
    for (qint64 budget = kMaxReadPerPoll; budget > 0;) {
        const ssize_t n = ::pread(m_fd, buffer, sizeof buffer, off_t(m_offset));
        if (n < 0 && errno == EINTR)
            continue;
        // 0 is the end of the file; another error also ends this poll and is retried at the next
        // one.
        if (n <= 0)
            return false;
        m_offset += n;
        budget -= n;
        m_partial.append(buffer, int(n));
        int start = 0;
        // Each newline-terminated line is sent without its '\n', and the unterminated tail stays
        // in m_partial.
        for (int newline; (newline = m_partial.indexOf('\n', start)) >= 0; start = newline + 1)
            sendLine(m_partial.mid(start, newline - start));
        m_partial.remove(0, start);
        // A tail with no newline is sent in 4096-byte pieces: 10000 bytes give two datagrams and
        // leave 1808 bytes pending.
        while (m_partial.size() > kMaxLine) {
            sendLine(m_partial.left(kMaxLine));
            m_partial.remove(0, kMaxLine);
        }
    }
    return true;
}

void SyslogForwarder::sendLine(QByteArray line)
{
    // Drops the CR of a CRLF line ending.
    if (line.endsWith('\r'))
        line.chop(1);
    int start = 0;
    // do-while, so an empty line still sends one datagram. A complete line longer than kMaxLine
    // goes out in several datagrams, each with its own header and current time.
    do {
        const QByteArray message
            = datagram(line.mid(start, kMaxLine), QDateTime::currentDateTimeUtc(), m_hostName);
        // A failed send is only logged at debug severity, and that line is not sent again.
        if (m_socket->writeDatagram(message, m_address, m_port) < 0)
            orvDebug(QStringLiteral("syslog: datagram to %1 port %2 not sent: %3")
                         .arg(m_address.toString())
                         .arg(m_port)
                         .arg(m_socket->errorString()));
        start += kMaxLine;
    } while (start < line.size());
}
