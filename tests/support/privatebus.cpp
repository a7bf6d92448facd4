/*
 * Runs a dbus-daemon of the test's own. The constructor writes its configuration into a temp dir
 * and points this process's session and system bus addresses at the socket beside it. start()
 * launches the daemon and reads back the address it prints. stop(), freeze() and thaw() act on
 * that one child, and hasOwner() asks on a fresh named connection each time.
 */
#include "privatebus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QTest>

#include <csignal>

namespace {

// %1 is replaced by the socket path; the policy lets any client own any name, send anywhere and
// eavesdrop.
const char kConfig[]
    = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

} // namespace

PrivateBus::PrivateBus(Start when)
{
    QFile config(m_dir.filePath("bus.conf"));
    // If the config cannot be written, the bus environment is left unchanged and start() is never
    // called.
    if (!config.open(QIODevice::WriteOnly))
        return;
    config.write(QString::fromLatin1(kConfig).arg(m_dir.filePath("bus")).toUtf8());
    config.close();
    const QByteArray address = "unix:path=" + QFile::encodeName(m_dir.filePath("bus"));
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", address);
    qputenv("ORV_DBUS_BUS", "session");
    if (when == Now)
        start();
}

PrivateBus::~PrivateBus()
{
    // A stopped daemon would not act on SIGTERM within the wait, so it is continued before being
    // ended.
    thaw();
    stop();
}

bool PrivateBus::start()
{
    // A daemon that is already starting or running counts as started, and its address is kept.
    if (m_daemon.state() != QProcess::NotRunning)
        return true;
    // A socket left from an earlier run would keep the new daemon from listening.
    QFile::remove(m_dir.filePath("bus"));
    m_daemon.setProcessChannelMode(QProcess::SeparateChannels);
    m_daemon.start("dbus-daemon",
        { "--config-file=" + m_dir.filePath("bus.conf"), "--nofork", "--nopidfile",
            "--print-address=1" });
    if (!m_daemon.waitForStarted(5000))
        return false;
    QByteArray line;
    // --print-address=1 writes the address to standard output; reading stops at the first newline
    // or after 5 s without output, and an empty address means failure.
    while (!line.contains('\n') && m_daemon.waitForReadyRead(5000))
        line += m_daemon.readAllStandardOutput();
    m_address = QString::fromUtf8(line).trimmed();
    return !m_address.isEmpty();
}

void PrivateBus::stop()
{
    if (m_daemon.state() == QProcess::NotRunning)
        return;
    m_daemon.terminate();
    // SIGKILL is used if SIGTERM has not ended the daemon within 2 s.
    if (!m_daemon.waitForFinished(2000))
        m_daemon.kill();
    m_daemon.waitForFinished(2000);
}

void PrivateBus::freeze()
{
    if (m_daemon.state() == QProcess::Running && !m_frozen) {
        ::kill(pid_t(m_daemon.processId()), SIGSTOP);
        m_frozen = true;
    }
}

void PrivateBus::thaw()
{
    if (m_frozen) {
        ::kill(pid_t(m_daemon.processId()), SIGCONT);
        m_frozen = false;
    }
}

bool PrivateBus::hasOwner(const QString& service) const
{
    // A connection of its own each time: a bus that was restarted leaves the default one dead.
    const QString name = QStringLiteral("privatebus-owner-check");
    bool owned = false;
    {
        // The inner scope destroys the connection object before disconnectFromBus drops the named
        // connection.
        QDBusConnection bus = QDBusConnection::connectToBus(m_address, name);
        QDBusConnectionInterface* iface = bus.interface();
        owned = iface && iface->isServiceRegistered(service).value();
    }
    QDBusConnection::disconnectFromBus(name);
    return owned;
}

bool PrivateBus::waitForOwner(const QString& service, int timeoutMs) const
{
    return QTest::qWaitFor([&] { return hasOwner(service); }, timeoutMs);
}
