/*
 * Decides from the arguments and the environment whether the agent should run at all. check()
 * answers --help, -h and --version itself and hands a lone --status to status(), which asks the
 * running agent over D-Bus. It rejects any other argument, or an ORV_DBUS_BUS value other than the
 * two bus names, with exit code 2. It returns an empty optional only when none of these apply.
 */
#include "app/commandline.h"

#include "app/externalproxystatusadaptor.h"
#include "connection/connectionstatus.h"
#include "platform/bus/orvdbus.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef ORV_VERSION
#define ORV_VERSION "unknown"
#endif

namespace commandline {

namespace {

const char kUsage[]
    = "Usage: ExternalProxy [--help] [--version] [--status]\n"
      "\n"
      "The device-management agent of the desk phone. It joins D-Bus as\n"
      "com.vantaro.Orvane.ExternalProxy, reads its settings from the settings service\n"
      "(\"SettingsManager\") and keeps one WebSocket to the device-management server named by\n"
      "\"EdmServerAddress\" and its port settings. It takes no arguments.\n"
      "\n"
      "  --status   asks the running agent for its connection's state, server, last error,\n"
      "             next attempt and last report; exits 0 when it is connected, 1 when it is\n"
      "             not, 2 when the agent does not answer\n"
      "\n"
      "Environment:\n"
      "  ORV_DBUS_BUS   system (default) or session: the bus to join\n"
      "  ORV_LOG_LEVEL  0-7 (syslog severities); unset: the setting \"DeviceLogLevel\", else 6\n"
      "  ORV_SYSROOT    prefix of every absolute device path the agent opens (default: none)\n"
      "\n"
      "Files (under ORV_SYSROOT):\n"
      "  /etc/OrvApplication/module/ExternalProxy/system_command.json   remote action commands\n"
      "  /etc/OrvApplication/module/ExternalProxy/plugins.cfg           plugin list\n"
      "  /config-fab/fabconfig/cert/cert.pem, pkey.pem                  TLS client certificate\n"
      "  /etc/trust_store/VTR/*.pem, /etc/trust_store/ext/*.pem         trusted CAs for wss\n"
      "  /config-fab/fabconfig/edm.key                                  key of the URL checksum\n"
      "\n"
      "Log lines go to standard error; SIGTERM or SIGINT stops the agent with exit code 0.\n";

// What the running agent says of its connection, asked on the bus it is on.
int status()
{
    // QCoreApplication keeps a reference to argc and uses argv, so both are locals that outlive
    // app for the rest of this function.
    int argc = 1;
    char name[] = "ExternalProxy";
    char* argv[] = { name, nullptr };
    QCoreApplication app(argc, argv);
    QDBusConnection bus = orv::bus();
    if (!bus.isConnected())
        return 2;
    QDBusMessage call
        = QDBusMessage::createMethodCall(orv::serviceName(QStringLiteral("ExternalProxy")),
            orv::objectPath(QStringLiteral("ExternalProxy")),
            QString::fromLatin1(ExternalProxyStatusAdaptor::kInterface), QStringLiteral("Get"));
    // Waits at most 3000 ms. A timeout comes back as an error message rather than a reply, so it
    // counts as no answer and exits with 2.
    const QDBusMessage reply = bus.call(call, QDBus::Block, 3000);
    QVariantMap map;
    if (reply.type() != QDBusMessage::ReplyMessage
        || !orv::toVariantMap(reply.arguments().value(0), &map)) {
        std::fprintf(stderr, "ExternalProxy: the agent does not answer: %s\n",
            qPrintable(reply.errorMessage()));
        return 2;
    }
    std::fputs(qPrintable(ConnectionStatus::text(map)), stdout);
    // Exits with 0 only for the state "connected", and with 1 for any other state, including a
    // missing one.
    return map.value(QStringLiteral("state")).toString() == QLatin1String("connected") ? 0 : 1;
}

} // namespace

std::optional<int> check(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // --status is honoured only as the sole argument. With other arguments, a later --help or
        // --version still wins; otherwise the first argument is reported as unknown.
        if (std::strcmp(argv[i], "--status") == 0 && argc == 2)
            return status();
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("ExternalProxy %s\n", ORV_VERSION);
            return 0;
        }
    }
    if (argc > 1) {
        // Always names argv[1], even when a later argument is the one that was not recognised.
        std::fprintf(stderr, "ExternalProxy: unknown argument '%s'\n%s", argv[1], kUsage);
        return 2;
    }
    // The bus decides who may reach the agent; a misspelt name must not quietly pick the system
    // bus.
    const char* bus = std::getenv("ORV_DBUS_BUS");
    // An unset or empty variable means the default bus; any other value must be exactly "system"
    // or "session".
    if (bus && *bus && std::strcmp(bus, "system") != 0 && std::strcmp(bus, "session") != 0) {
        std::fprintf(stderr,
            "ExternalProxy: ORV_DBUS_BUS is '%s'; it must be 'system' (the default) or "
            "'session'\n",
            bus);
        return 2;
    }
    return std::nullopt;
}

} // namespace commandline
