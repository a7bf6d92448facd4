#include "app/commandline.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef ORV_VERSION
#define ORV_VERSION "unknown"
#endif

namespace commandline {

namespace {

const char kUsage[]
    = "Usage: ExternalProxy [--help] [--version]\n"
      "\n"
      "The device-management agent of the desk phone. It joins D-Bus as\n"
      "com.vantaro.Orvane.ExternalProxy, reads its settings from the settings service\n"
      "(\"SettingsManager\") and keeps one WebSocket to the device-management server named by\n"
      "\"EdmServerAddress\" and its port settings. It takes no arguments.\n"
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

} // namespace

std::optional<int> check(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("ExternalProxy %s\n", ORV_VERSION);
            return 0;
        }
    }
    if (argc > 1) {
        std::fprintf(stderr, "ExternalProxy: unknown argument '%s'\n%s", argv[1], kUsage);
        return 2;
    }
    // The bus decides who may reach the agent; a misspelt name must not quietly pick the system
    // bus.
    const char* bus = std::getenv("ORV_DBUS_BUS");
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
