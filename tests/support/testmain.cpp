#include <QCoreApplication>

#include <gmock/gmock.h>

// Tests get a QCoreApplication for event loops and signal spies. The machine's own buses are
// made unreachable before anything can connect to them; PrivateBus points both at its own daemon.
int main(int argc, char** argv)
{
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/orv-tests-use-a-private-bus");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orv-tests-use-a-private-bus");
    qunsetenv("ORV_SYSROOT");
    ::testing::InitGoogleMock(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
