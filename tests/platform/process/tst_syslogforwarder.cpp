/*
 * Tests SyslogForwarder, which follows a log file and sends each complete line to a UDP
 * destination as an RFC 5424 datagram. The UdpListener collects what arrives and gives back the
 * message text of each datagram, while the Forwarder fixture pre-fills the file with a line that
 * must never be sent. The cases cover partial and CR-LF lines, truncation, rotation, a file that
 * appears later, long lines, host names, the parsing of destination texts and the datagram format.
 * Waits poll the listener through count(), which drains its socket each time.
 */
#include "platform/core/orvlogger.h"
#include "platform/process/syslogforwarder.h"
#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Collects the datagrams sent to it; message() gives the text of one, or "<not RFC 5424>".
class UdpListener
{
public:
    explicit UdpListener(
        const QHostAddress& address = QHostAddress(QHostAddress::LocalHost), quint16 port = 0)
    {
        // Port 0 lets the system pick a free port, read back through port(); the bind result is
        // only stored, and tests check it with isBound().
        m_bound = m_socket.bind(address, port);
    }
    bool isBound() const { return m_bound; }
    quint16 port() const { return m_socket.localPort(); }

    bool waitFor(int count, int ms = 5000)
    {
        // Succeeds once at least count datagrams have arrived; qWaitFor keeps processing events
        // between polls.
        return QTest::qWaitFor([&] { return this->count() >= count; }, ms);
    }
    int count()
    {
        // Draining on every call is what lets a polling wait see new datagrams.
        drain();
        return m_received.size();
    }
    QList<QByteArray> datagrams() const { return m_received; }
    QList<QByteArray> messages() const
    {
        QList<QByteArray> texts;
        for (const QByteArray& datagram : m_received)
            texts << message(datagram);
        return texts;
    }

    // Checks the header: priority <13>, version 1, a UTC time with milliseconds, a host name of 1
    // to 255 printable characters and three '-' fields; everything after is the message.
    // DotMatchesEverything keeps a message holding newlines whole.
    static QByteArray message(const QByteArray& datagram)
    {
        static const QRegularExpression form(
            QStringLiteral("^<13>1 \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z "
                           "[!-~]{1,255} - - - (.*)$"),
            QRegularExpression::DotMatchesEverythingOption);
        const QRegularExpressionMatch match = form.match(QString::fromUtf8(datagram));
        // A datagram of another form gives a fixed marker, so it fails the list comparison
        // visibly.
        return match.hasMatch() ? match.captured(1).toUtf8() : QByteArray("<not RFC 5424>");
    }

private:
    void drain()
    {
        while (m_socket.hasPendingDatagrams()) {
            // Sized to the pending datagram, so each is read whole.
            QByteArray datagram(int(m_socket.pendingDatagramSize()), Qt::Uninitialized);
            m_socket.readDatagram(datagram.data(), datagram.size());
            m_received << datagram;
        }
    }

    QUdpSocket m_socket;
    QList<QByteArray> m_received;
    bool m_bound = false;
};

using Lines = QList<QByteArray>;

class Forwarder : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp skips the test body.
        ASSERT_TRUE(listener.isBound());
        // The forwarder must skip this existing line: no expected list holds "old line".
        ASSERT_TRUE(testutil::writeFile(logPath, "old line\n"));
    }

    // Opens in Append mode for each call, so every write lands at the end as a logger's would; a
    // failed ASSERT only leaves this helper.
    void append(const QByteArray& text)
    {
        QFile file(logPath);
        ASSERT_TRUE(file.open(QIODevice::Append));
        ASSERT_EQ(file.write(text), text.size());
    }
    bool startForwarding()
    {
        return forwarder.start(QStringLiteral("127.0.0.1:%1").arg(listener.port()));
    }

    // Members are built in this order: logPath uses dir, and the forwarder uses logPath, so dir
    // must come first.
    QTemporaryDir dir;
    const QString logPath = dir.filePath("messages");
    UdpListener listener;
    SyslogForwarder forwarder { logPath };
};

TEST_F(Forwarder, SendsEachCompleteLineWrittenAfterStart)
{
    ASSERT_TRUE(startForwarding());
    // Only "one" and "two" are complete, so two datagrams arrive; the CR before the LF is dropped
    // and "three, part" waits for its end.
    append("one\ntwo\r\nthree, part");
    ASSERT_TRUE(listener.waitFor(2));
    // Completes the held line and adds an empty one, which is still sent as an empty message.
    append(" two\n\n");
    ASSERT_TRUE(listener.waitFor(4));
    EXPECT_EQ(listener.messages(), (Lines { "one", "two", "three, part two", "" }));
}

TEST_F(Forwarder, StartsAgainFromTheBeginningOfATruncatedFile)
{
    ASSERT_TRUE(startForwarding());
    append("before\n");
    ASSERT_TRUE(listener.waitFor(1));
    // The shorter content puts the file below the forwarder's read position, and "after" must then
    // be read from offset 0.
    ASSERT_TRUE(testutil::writeFile(logPath, "after\n"));
    ASSERT_TRUE(listener.waitFor(2));
    EXPECT_EQ(listener.messages(), (Lines { "before", "after" }));
}

TEST_F(Forwarder, FinishesARotatedFileAndFollowsTheNewOne)
{
    ASSERT_TRUE(startForwarding());
    append("before\n");
    ASSERT_TRUE(listener.waitFor(1));
    // Written just before the rename, so it must still be read from the renamed file before the
    // new file is followed.
    append("last in old\n");
    ASSERT_TRUE(QFile::rename(logPath, logPath + ".0"));
    ASSERT_TRUE(testutil::writeFile(logPath, "first in new\n"));
    ASSERT_TRUE(listener.waitFor(3));
    append("second in new\n");
    ASSERT_TRUE(listener.waitFor(4));
    EXPECT_EQ(
        listener.messages(), (Lines { "before", "last in old", "first in new", "second in new" }));
}

TEST_F(Forwarder, WaitsForAMissingFileAndReadsItFromTheStart)
{
    ASSERT_TRUE(QFile::remove(logPath));
    ASSERT_TRUE(startForwarding());
    // A file that appears after start() is read from its beginning, unlike the file present at
    // start.
    ASSERT_TRUE(testutil::writeFile(logPath, "first\nsecond\n"));
    ASSERT_TRUE(listener.waitFor(2));
    EXPECT_EQ(listener.messages(), (Lines { "first", "second" }));
}

TEST_F(Forwarder, SendsAVeryLongLineInPieces)
{
    ASSERT_TRUE(startForwarding());
    const QByteArray line(10000, 'x');
    append(line + "\n");
    ASSERT_TRUE(listener.waitFor(3));
    const Lines messages = listener.messages();
    // 10000 bytes split into 4096 + 4096 + 1808.
    EXPECT_EQ(messages, (Lines { line.left(4096), line.mid(4096, 4096), line.mid(8192) }));
}

TEST_F(Forwarder, ResolvesAHostName)
{
    // "localhost" may resolve to either loopback address: listen on both with one port.
    UdpListener v6(QHostAddress(QHostAddress::LocalHostIPv6), listener.port());
    ASSERT_TRUE(forwarder.start(QStringLiteral("localhost:%1").arg(listener.port())));
    append("by name\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return listener.count() + v6.count() > 0; }, 5000));
    // Exactly one message in all: the line goes to one address, not both.
    EXPECT_EQ(listener.messages() + v6.messages(), (Lines { "by name" }));
}

struct DestinationCase
{
    const char* name;
    const char* text;
    bool valid;
    const char* host;
    quint16 port;
};

// Lets gtest print a case by its name only.
void PrintTo(const DestinationCase& c, std::ostream* os)
{
    *os << c.name;
}

DestinationCase valid(const char* name, const char* text, const char* host, quint16 port)
{
    return { name, text, true, host, port };
}

DestinationCase invalid(const char* name, const char* text)
{
    return { name, text, false, "", 0 };
}

class Destination : public ::testing::TestWithParam<DestinationCase>
{ };

TEST_P(Destination, Parses)
{
    const DestinationCase& c = GetParam();
    SyslogForwarder::Destination parsed;
    // The parsed fields are compared only for valid texts.
    ASSERT_EQ(SyslogForwarder::parseDestination(c.text, &parsed), c.valid);
    if (c.valid) {
        EXPECT_EQ(parsed.host, QString(c.host));
        EXPECT_EQ(parsed.port, c.port);
    }
}

// The cases show: port 514 when none is given, only the udp scheme in any case, decimal ports 1 to
// 65535 without sign, brackets only around IPv6, a bare IPv6 address with no port, and no path,
// user or blank.
const DestinationCase kDestinations[] = {
    valid("url", "udp://192.0.2.1:5514", "192.0.2.1", 5514),
    valid("url_upper_case_scheme", "UDP://logs.example:601", "logs.example", 601),
    valid("host_port", "logs.example:5514", "logs.example", 5514),
    valid("host_only", "logs.example", "logs.example", 514),
    valid("url_host_only", "udp://192.0.2.1", "192.0.2.1", 514),
    valid("blanks_around", "  192.0.2.1:1  ", "192.0.2.1", 1),
    valid("highest_port", "192.0.2.1:65535", "192.0.2.1", 65535),
    valid("ipv6_with_port", "[::1]:5514", "::1", 5514),
    valid("ipv6_url", "udp://[2001:db8::5]:514", "2001:db8::5", 514),
    valid("ipv6_brackets_only", "[::1]", "::1", 514),
    valid("ipv6_bare", "2001:db8::5", "2001:db8::5", 514),
    invalid("empty", ""),
    invalid("scheme_only", "udp://"),
    invalid("other_scheme", "tcp://192.0.2.1:514"),
    invalid("port_zero", "192.0.2.1:0"),
    invalid("port_too_large", "192.0.2.1:65536"),
    invalid("port_not_a_number", "192.0.2.1:syslog"),
    invalid("port_signed", "192.0.2.1:+514"),
    invalid("empty_port", "192.0.2.1:"),
    invalid("no_host", ":514"),
    invalid("blank_in_host", "logs example:514"),
    invalid("path", "udp://192.0.2.1:514/x"),
    invalid("user", "user@192.0.2.1:514"),
    invalid("shell_text", "127.0.0.1;touch x"),
    invalid("unclosed_bracket", "[::1:514"),
    invalid("bracketed_not_ipv6", "[192.0.2.1]:514"),
    invalid("text_after_bracket", "[::1]514"),
    invalid("bare_not_ipv6", "a:b:c"),
};
INSTANTIATE_TEST_SUITE_P(Texts, Destination, ::testing::ValuesIn(kDestinations),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SyslogDatagram, HasTheRfc5424Form)
{
    // 123 ms, written as ".123" before the Z.
    const QDateTime time(QDate(2024, 5, 1), QTime(10, 0, 7, 123), Qt::UTC);
    EXPECT_EQ(SyslogForwarder::datagram("Jan  1 kernel: up", time, "phone"),
        QByteArray("<13>1 2024-05-01T10:00:07.123Z phone - - - Jan  1 kernel: up"));
    // Local times are written in UTC.
    EXPECT_EQ(SyslogForwarder::datagram("x", time.toOffsetFromUtc(3600), "phone"),
        QByteArray("<13>1 2024-05-01T10:00:07.123Z phone - - - x"));
}

TEST(SyslogDatagram, HostNameIsPrintableWithoutBlanks)
{
    // Blanks and control characters are removed, an empty name becomes "-", and a 300-character
    // name is cut to 255.
    EXPECT_EQ(SyslogForwarder::syslogHostName("desk phone\n"), QByteArray("deskphone"));
    EXPECT_EQ(SyslogForwarder::syslogHostName(""), QByteArray("-"));
    EXPECT_EQ(SyslogForwarder::syslogHostName(QString(300, 'h')).size(), 255);
}

} // namespace
