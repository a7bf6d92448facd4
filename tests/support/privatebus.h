#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A dbus-daemon of the test's own, with its configuration and socket in a temp dir. While it
// runs, the session and system bus addresses of this process (and of the children it starts)
// point at it, and ORV_DBUS_BUS selects it. Start it before anything connects to a bus.
class PrivateBus
{
public:
    PrivateBus();
    ~PrivateBus();

    bool isRunning() const { return !m_address.isEmpty(); }
    QString address() const { return m_address; }
    // Whether `service` has an owner on the bus.
    bool hasOwner(const QString& service) const;
    bool waitForOwner(const QString& service, int timeoutMs = 5000) const;

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_address;
};
