/*
 * Test helper that binds a UDP socket on the given address (localhost by default) and collects
 * every datagram it receives. waitFor() drains pending datagrams while QTest::qWaitFor keeps the
 * event loop running. messages() then turns the stored datagrams into their text parts.
 */
#pragma once

#include <QHostAddress>
#include <QList>
#include <QRegularExpression>
#include <QTest>
#include <QUdpSocket>

// Receives syslog datagrams; messages() gives the text of each, "<not RFC 5424>" when the
// datagram does not have that form.
class UdpListener
{
public:
    explicit UdpListener(const QHostAddress& address = QHostAddress(QHostAddress::LocalHost))
    {
        // Port 0 lets the OS choose a free port; port() reports which one.
        m_bound = m_socket.bind(address, 0);
    }
    bool isBound() const { return m_bound; }
    quint16 port() const { return m_socket.localPort(); }
    bool waitFor(int count, int ms = 5000)
    {
        return QTest::qWaitFor(
            [&] {
                while (m_socket.hasPendingDatagrams()) {
                    // Sized to the pending datagram so each read takes exactly one whole datagram.
                    QByteArray datagram(int(m_socket.pendingDatagramSize()), Qt::Uninitialized);
                    m_socket.readDatagram(datagram.data(), datagram.size());
                    m_received << datagram;
                }
                // Counts everything stored since construction, so repeated calls accumulate rather
                // than restart.
                return m_received.size() >= count;
            },
            ms);
    }
    QList<QByteArray> messages() const
    {
        // Group 1 is the optional fractional seconds, so the text is group 2: all that follows the
        // printable-ASCII field and the three "-" fields.
        static const QRegularExpression form(
            QStringLiteral("^<\\d{1,3}>1 \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d+)?Z "
                           "[!-~]+ - - - (.*)$"));
        QList<QByteArray> texts;
        for (const QByteArray& datagram : m_received) {
            const QRegularExpressionMatch match = form.match(QString::fromUtf8(datagram));
            texts << (match.hasMatch() ? match.captured(2).toUtf8() : "<not RFC 5424>");
        }
        return texts;
    }

private:
    QUdpSocket m_socket;
    QList<QByteArray> m_received;
    bool m_bound = false;
};
