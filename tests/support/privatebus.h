#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A dbus-daemon of the test's own, with its configuration and socket in a temp dir. While it
// lives, the session and system bus addresses of this process (and of the children it starts)
// point at its socket, and ORV_DBUS_BUS selects it. Start it before anything connects to a bus.
//
// A bus can also start late (Late), be stopped, frozen and thawed, and started again at the same
// address, for the tests of a bus that goes away under the agent. This process's own default
// bus connection does not survive a restart; hasOwner() asks on a connection of its own.
class PrivateBus
{
public:
    enum Start { Now, Late };
    explicit PrivateBus(Start when = Now);
    ~PrivateBus();

    bool isRunning() const { return !m_address.isEmpty() && m_daemon.state() == QProcess::Running; }
    QString address() const { return m_address; }
    // Whether `service` has an owner on the bus.
    bool hasOwner(const QString& service) const;
    bool waitForOwner(const QString& service, int timeoutMs = 5000) const;

    // Starts the daemon at the address (again).
    bool start();
    // Ends the daemon: its clients lose their connections.
    void stop();
    // SIGSTOP and SIGCONT: the socket takes connections, nobody answers.
    void freeze();
    void thaw();

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_address;
    bool m_frozen = false;
};
