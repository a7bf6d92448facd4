#pragma once

// The built agent as a child process with its peers: a private bus, the phone-module stand-ins
// (phone-sim) with a sample phone, and a temp sysroot. Its log is kept and shown as it comes.

#include "privatebus.h"
#include "testutil.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>

// The settings of the sample phone, its server on loopback at `port`: retries every second,
// without end.
inline QVariantMap agentSettings(quint16 port)
{
    return { { "EdmEnable", "1" }, { "EdmServerHttpEnable", "1" },
        { "EdmServerAddress", "127.0.0.1" }, { "EdmServerHttpPort", QString::number(port) },
        { "EdmServerRetryInterval", "1" }, { "DeviceEdmServerRetryMode", "1" },
        { "DeviceEdmServerRetryIntervalOffsetRange", "0" }, { "EdmServerRetryTimes", "-1" },
        { "CurrentEnetcfgMacaddr", "00:1A:2B:3C:4D:5E" }, { "CurrentFabSerialNumber", "SN0001" },
        { "CurrentPhoneModel", "D-200" }, { "CurrentSoftwareVersion", "2.4" },
        { "CurrentSoftwareBuild", "117" }, { "CurrentEnetcfgIpstack", "IPv4" },
        { "CurrentEnetcfgIpaddr", "10.0.0.5" }, { "SIPGroup1DeviceUri", "1001" },
        { "SIPServer1Address", "sip1.example" }, { "SIPGroup2DeviceUri", "1002" },
        { "SIPServer2Address", "sip2.example" } };
}

// A figure of /proc/<pid>/status in KiB: "VmHWM" (the peak resident size) or "VmRSS".
inline qint64 statusKiB(qint64 pid, const char* field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(QByteArray(field) + ':'))
            return line.mid(int(strlen(field)) + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

constexpr qint64 kMiB = 1024; // in KiB, as /proc reports

// Under AddressSanitizer freed memory stays in a quarantine of up to 256 MiB, which would make
// the agent's peak follow what it ever allocated rather than what it holds: the agent of such a
// build runs without one (red zones and shadow still add to the peak, well within the bounds,
// which are far below what an unbounded agent reaches).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// One agent per test; the test starts the phone stand-ins and the agent when its server is up.
class EndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus.isRunning());
        // The agent's log is kept in `log` and shown as it comes.
        QObject::connect(&agent, &QProcess::readyReadStandardError, &agent, [this] {
            const QByteArray text = agent.readAllStandardError();
            log += text;
            std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
        });
    }
    void TearDown() override
    {
        agent.kill();
        agent.waitForFinished(3000);
    }

    // `extraSettings` are added to the usual ones, `simArgs` go to phone-sim ("--delay ...").
    void startSim(quint16 port, const testutil::SipAccounts& accounts = {},
        const QVariantMap& extraSettings = {}, const QStringList& simArgs = {})
    {
        // phone-sim finds the agent's files under the same sysroot.
        qputenv("ORV_SYSROOT", root.path().toUtf8());
        QVariantMap settings = agentSettings(port);
        settings.insert(extraSettings);
        sim.reset();
        sim = std::make_unique<testutil::PhoneSim>(settings, accounts, simArgs);
        ASSERT_TRUE(sim->isReady());
    }

    // `wrapper` is a command that starts the agent, given as its last argument.
    void startAgentProcess(const char* logLevel = "7", const QStringList& wrapper = {})
    {
        qputenv("ORV_SYSROOT", root.path().toUtf8());
        // Without a fixed level the agent follows "DeviceLogLevel".
        if (logLevel)
            qputenv("ORV_LOG_LEVEL", logLevel);
        else
            qunsetenv("ORV_LOG_LEVEL");
        if (kAddressSanitizer) {
            const QByteArray options = qgetenv("ASAN_OPTIONS");
            if (!options.contains("quarantine_size_mb=0"))
                qputenv("ASAN_OPTIONS",
                    options + (options.isEmpty() ? "" : ":") + "quarantine_size_mb=0");
        }
        const QString program = testutil::builtProgram("app/ExternalProxy");
        if (wrapper.isEmpty())
            testutil::startBuilt(agent, program, QStringList());
        else
            agent.start(wrapper.first(), wrapper.mid(1) << program);
        ASSERT_TRUE(agent.waitForStarted(5000));
    }

    void startAgent(quint16 port, const testutil::SipAccounts& accounts = {},
        const QVariantMap& extraSettings = {}, const QStringList& simArgs = {},
        const char* logLevel = "7")
    {
        startSim(port, accounts, extraSettings, simArgs);
        startAgentProcess(logLevel);
    }

    bool waitForLog(const QString& text, int ms)
    {
        return QTest::qWaitFor([&] { return log.contains(text.toUtf8()); }, ms);
    }

    qint64 peakKiB() { return statusKiB(agent.processId(), "VmHWM"); }
    qint64 residentKiB() { return statusKiB(agent.processId(), "VmRSS"); }

    PrivateBus bus;
    QTemporaryDir root;
    std::unique_ptr<testutil::PhoneSim> sim;
    QProcess agent;
    QByteArray log;
};
