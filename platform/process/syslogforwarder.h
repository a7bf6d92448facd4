#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <sys/types.h>

class QHostInfo;
class QTimer;
class QUdpSocket;

// Forwards the lines appended to a log file as syslog datagrams (RFC 5424 over UDP, RFC 5426).
//
// The file is followed by name, as "tail -F" does: from its end at start(), then every complete
// line as one datagram; when the file shrinks (truncated) or its name comes to hold another file
// (rotated), reading starts again at the beginning; a missing file is waited for. The file is
// examined on a short poll, which also covers file systems without change notification.
//
// The destination is "udp://host:port", "host:port" or "host" (port 514); IPv6 literals are
// written in brackets ("[::1]:5514") or bare without a port. A host name is resolved without
// blocking; lines appended meanwhile are sent once it resolves.
//
// Lives on the thread that creates it.
class SyslogForwarder : public QObject
{
    Q_OBJECT
public:
    struct Destination
    {
        QString host;
        quint16 port = 514;
    };

    // False for anything but the forms above.
    static bool parseDestination(const QString& text, Destination* destination);
    // "<13>1 2024-05-01T10:00:00.123Z host - - - line": the lines carry their own time, program
    // and severity in their text, so they go as user.notice, the priority a relay gives a message
    // that has none (RFC 3164, 4.3.3).
    static QByteArray datagram(
        const QByteArray& line, const QDateTime& timeUtc, const QByteArray& hostName);
    // The host name for datagrams: printable ASCII without blanks, "-" when unknown.
    static QByteArray syslogHostName(const QString& name);

    explicit SyslogForwarder(const QString& logPath, QObject* parent = nullptr);
    ~SyslogForwarder() override;

    // Starts following; false, with a log line, for a destination that is not valid.
    bool start(const QString& destination);

signals:
    // The destination's host could not be resolved; nothing more is sent.
    void failed();

private:
    void onResolved(const QHostInfo& info);
    void beginForwarding(const QHostAddress& address);
    void poll();
    bool reopen(bool atEnd);
    bool readAvailable();
    void sendLine(QByteArray line);

    QString m_path;
    QString m_hostText;
    quint16 m_port = 514;
    QHostAddress m_address;
    QByteArray m_hostName;
    int m_fd = -1;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    qint64 m_offset = 0;
    QByteArray m_partial;
    // A missing or unreadable file has been reported; cleared once it is open.
    bool m_warned = false;
    QTimer* m_timer = nullptr;
    QUdpSocket* m_socket = nullptr;
};
