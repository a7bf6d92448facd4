// The raw D-Bus baseline of the round-trip benchmark: calls the settings service stand-in
// (phone-sim's "SettingsManager") the way the agent answers a settings request, blocking, on a
// thread of its own beside Qt's bus thread, and prints the sorted call times.
//
//   bench_dbus_caller <count>      (the bus is the session bus)
// Prints {"kind":"dbus","count":N,"us":[...]}.
#include "bench/settingscall.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::max(1, atoi(argv[1])) : 1000;
    std::vector<double> us;
    us.reserve(size_t(count));
    bool failed = false;
    std::thread caller([&] {
        QDBusConnection bus = QDBusConnection::sessionBus();
        QElapsedTimer clock;
        for (int i = 0; i < count; ++i) {
            const QDBusMessage call = settingsCall();
            clock.start();
            const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
            us.push_back(clock.nsecsElapsed() / 1000.0);
            failed = failed || reply.type() != QDBusMessage::ReplyMessage;
        }
    });
    caller.join();
    std::sort(us.begin(), us.end());
    QJsonArray list;
    for (double value : us)
        list.append(value);
    const QByteArray line = QJsonDocument(
        QJsonObject { { "kind", "dbus" }, { "count", count }, { "failed", failed },
            { "us", list } }).toJson(QJsonDocument::Compact);
    std::printf("%s\n", line.constData());
    return failed ? 1 : 0;
}
