/*
 * Runs edm-server as a child process and turns each line of its standard output into a JSON event
 * that tests can wait for by name. Lines are read when readyReadStandardOutput fires and again
 * before every search; they are appended to m_events, with a parallel m_taken flag for each.
 * waitFor marks the first untaken match, so a later wait for the same name gets the next such
 * event. The constructor blocks until the "listening" event, which port(), scheme() and
 * deviceUrl() read from, so those only give a usable result when isListening() is true. The
 * child's standard error goes straight to the test's own.
 */
#pragma once

#include "platform/bus/device.h"
#include "testutil.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>
#include <QUrl>

#include <functional>

// edm-server as a child process: the events it prints, each taken at most once and in order,
// and its standard input for command lines.
class EdmServerProcess
{
public:
    using Match = std::function<bool(const QJsonObject&)>;

    explicit EdmServerProcess(const QStringList& arguments, const QString& workDir = QString())
    {
        // The channel mode, the working directory and the signal connection are all set before
        // startBuilt, so no early output line is missed.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        if (!workDir.isEmpty())
            m_process.setWorkingDirectory(workDir);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { readLines(); });
        testutil::startBuilt(
            m_process, testutil::builtProgram("tools/edm-server/edm-server"), arguments);
        // If no "listening" event arrives within waitFor's 10 s, m_listening stays empty and
        // isListening() reports false.
        m_listening = waitFor("listening");
    }

    ~EdmServerProcess()
    {
        // The child is killed and reaped before m_process is destroyed.
        m_process.kill();
        m_process.waitForFinished();
    }

    bool isListening() const { return !m_listening.isEmpty(); }
    // On a server that never listened, the missing "port" value converts to 0.
    quint16 port() const { return quint16(m_listening.value("port").toInt()); }
    QString scheme() const { return m_listening.value("scheme").toString(); }

    // The first event named `name` (and accepted by `match`) not taken before; empty when none
    // comes in time.
    QJsonObject waitFor(const QString& name, const Match& match = {})
    {
        QJsonObject found;
        // qWaitFor runs the event loop while it polls take(), and it stops once an event is taken
        // or the child has ended; it gives up after 10 s.
        const bool settled
            = QTest::qWaitFor([&] { return take(name, match, &found) || !isRunning(); }, 10000);
        // Settled with nothing found means the process ended, so one last take() reads lines that
        // came in with the exit; a timeout returns the empty object.
        if (settled && found.isEmpty())
            take(name, match, &found); // the last lines of a process that just ended
        return found;
    }

    void command(const QByteArray& line) { m_process.write(line + "\n"); }

    bool waitForExit(int* code)
    {
        // The exit code is only written when the process ended within 10 s; a crash also returns
        // false.
        if (!QTest::qWaitFor([this] { return !isRunning(); }, 10000))
            return false;
        *code = m_process.exitCode();
        return m_process.exitStatus() == QProcess::NormalExit;
    }

    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }
    const QList<QJsonObject>& events() const { return m_events; }

    // The URL a device opens, its checksum made by the device service's algorithm.
    QUrl deviceUrl(const QString& mac, const QString& serial, const QByteArray* key = nullptr,
        const QString& nonce = QStringLiteral("0123456789abcdef0123456789abcdef")) const
    {
        // The checksum covers "mac-serial" and the nonce; a null key gives the plain checksum, as
        // the device makes it without a key file.
        const QByteArray checksum
            = Device::computeChecksum({ (mac + "-" + serial).toUtf8(), nonce.toUtf8() }, key);
        return QUrl(QStringLiteral("%1://127.0.0.1:%2/websocket/%3-%4?nonce=%5&checksum=%6")
                        .arg(scheme())
                        .arg(port())
                        .arg(mac, serial, nonce, QString::fromUtf8(checksum)));
    }

private:
    void readLines()
    {
        // Only complete lines are read, and a partial line stays buffered for the next call. A
        // line that is no JSON object becomes an empty object that still takes a slot.
        while (m_process.canReadLine()) {
            const QByteArray line = m_process.readLine();
            m_events.append(QJsonDocument::fromJson(line).object());
            m_taken.append(false);
        }
    }

    bool take(const QString& name, const Match& match, QJsonObject* found)
    {
        readLines();
        for (int i = 0; i < m_events.size(); ++i) {
            const QJsonObject& event = m_events.at(i);
            if (m_taken.at(i) || event.value("event").toString() != name
                || (match && !match(event)))
                continue;
            // The flag keeps this event from being returned to any later waitFor.
            m_taken[i] = true;
            *found = event;
            return true;
        }
        return false;
    }

    QProcess m_process;
    QList<QJsonObject> m_events;
    QList<bool> m_taken;
    QJsonObject m_listening;
};
