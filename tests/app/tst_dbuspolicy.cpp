#include "testutil.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

const char kService[] = "com.vantaro.Orvane.ExternalProxy";

// A system-type bus of the test's own that includes the agent's installed policy.
class PolicyBus
{
public:
    PolicyBus()
    {
        // Other users must reach the socket to be refused by the policy rather than the file
        // system.
        QFile::setPermissions(dir.path(),
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                | QFile::ExeOther | QFile::ReadGroup | QFile::ExeGroup);
        const QString config = dir.filePath("system.conf");
        testutil::writeFile(config,
            QStringLiteral(
                "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                "1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig><type>system</type><listen>unix:path=%1</listen>\n"
                "<auth>EXTERNAL</auth>\n"
                "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>\n"
                "<allow send_type=\"method_call\"/><allow send_type=\"signal\"/>\n"
                "<allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
                "<allow send_requested_reply=\"true\" send_type=\"error\"/>\n"
                "<allow receive_type=\"method_call\"/><allow receive_type=\"method_return\"/>\n"
                "<allow receive_type=\"error\"/><allow receive_type=\"signal\"/>\n"
                "</policy>\n"
                "<include>%2</include></busconfig>\n")
                .arg(dir.filePath("bus"), ORV_DBUS_POLICY)
                .toUtf8());
        daemon.start("dbus-daemon",
            { "--config-file=" + config, "--nofork", "--nopidfile", "--print-address=1" });
        if (daemon.waitForStarted(5000) && daemon.waitForReadyRead(5000))
            address = QString::fromUtf8(daemon.readAllStandardOutput()).trimmed();
    }
    ~PolicyBus()
    {
        daemon.kill();
        daemon.waitForFinished(3000);
    }

    // Runs gdbus, as `user` when given; returns its exit code.
    int gdbus(const QStringList& args, const QString& user = QString(), QByteArray* err = nullptr)
    {
        return run(
            QStringList { "gdbus" } + args + QStringList { "--address", address }, user, err);
    }

    // Runs a command line, as `user` when given; returns its exit code.
    int run(QStringList command, const QString& user = QString(), QByteArray* err = nullptr)
    {
        QProcess p;
        if (!user.isEmpty())
            command
                = QStringList { "--reuid=" + user, "--regid=" + user, "--clear-groups" } + command;
        const QString program = user.isEmpty() ? command.takeFirst() : QString("setpriv");
        p.start(program, command);
        p.waitForFinished(10000);
        if (err)
            *err = p.readAllStandardError();
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }

    QTemporaryDir dir;
    QProcess daemon;
    QString address;
};

TEST(DBusPolicy, TheBusAcceptsThePolicyFile)
{
    ASSERT_TRUE(QFile::exists(ORV_DBUS_POLICY));
    PolicyBus bus;
    EXPECT_FALSE(bus.address.isEmpty()) << bus.daemon.readAllStandardError().toStdString();
}

// Switching users needs root (and setpriv); without them only the policy's syntax is checked above.
TEST(DBusPolicy, OthersMayNeitherOwnTheNameNorCallIt)
{
    if (::geteuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty()) {
        SUCCEED() << "needs root and setpriv to act as another user";
        return;
    }
    PolicyBus bus;
    ASSERT_FALSE(bus.address.isEmpty());

    // The agent itself, as root, owns the name on that (system) bus.
    QProcess agent;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DBUS_SYSTEM_BUS_ADDRESS", bus.address);
    env.insert("ORV_DBUS_BUS", "system");
    agent.setProcessEnvironment(env);
    agent.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    testutil::startBuilt(agent, testutil::builtProgram("app/ExternalProxy"), QStringList());
    const QStringList commandTest { "call", "--dest", kService, "--object-path",
        "/com/vantaro/Orvane/ExternalProxy", "--method",
        "com.vantaro.Orvane.OrvInterface.command_test", "x", "[]" };
    ASSERT_TRUE(QTest::qWaitFor([&] { return bus.gdbus(commandTest) == 0; }, 5000))
        << "root may call the agent";

    QByteArray err;
    EXPECT_NE(bus.gdbus(commandTest, "65534", &err), 0);
    EXPECT_TRUE(err.contains("AccessDenied")) << err.toStdString();
    EXPECT_NE(bus.gdbus({ "call", "--dest", "org.freedesktop.DBus", "--object-path",
                            "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.RequestName",
                            "com.vantaro.Orvane.ExternalProxy", "4" },
                  "65534", &err),
        0);
    EXPECT_TRUE(err.contains("AccessDenied")) << err.toStdString();
    EXPECT_EQ(bus.gdbus({ "introspect", "--dest", kService, "--object-path",
                            "/com/vantaro/Orvane/ExternalProxy" },
                  "65534", &err),
        0)
        << "anyone may introspect: " << err.toStdString();
    agent.kill();
    agent.waitForFinished(3000);
}

// Notes the object path of each signal of one interface and member that reaches a connection.
class SignalCounter : public QObject
{
    Q_OBJECT
public:
    QStringList paths;
public slots:
    void onSignal(const QDBusMessage& message) { paths << message.path(); }
};

struct SignalCase
{
    const char* name;
    const char* signal; // interface.member
    QStringList arguments;
};

class PlatformSignals : public ::testing::TestWithParam<SignalCase>
{ };

// The platform events and the settings service's change signal make the agent act, so another
// user's copy of them never reaches it; root's does.
TEST_P(PlatformSignals, OnlyRootMaySendThem)
{
    if (::geteuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty()) {
        SUCCEED() << "needs root and setpriv to act as another user";
        return;
    }
    const SignalCase& c = GetParam();
    PolicyBus bus;
    ASSERT_FALSE(bus.address.isEmpty());
    QDBusConnection listener = QDBusConnection::connectToBus(bus.address, "listener");
    ASSERT_TRUE(listener.isConnected());
    const QString name = QString::fromLatin1(c.signal);
    const int dot = name.lastIndexOf('.');
    SignalCounter counter;
    ASSERT_TRUE(listener.connect(QString(), QString(), name.left(dot), name.mid(dot + 1), &counter,
        SLOT(onSignal(QDBusMessage))));
    // A call answered after the match rule was sent: the bus has the rule from here on.
    ASSERT_TRUE(listener.interface()->registeredServiceNames().isValid());
    // dbus-send registers on the bus before it sends (gdbus emit may send before that). Each
    // sender uses its own object path, which the policy does not look at, so that the listener
    // tells them apart.
    const auto send = [&](const QString& path) {
        return QStringList { "dbus-send", "--bus=" + bus.address, "--type=signal", path, name }
        + c.arguments;
    };
    QByteArray err;
    EXPECT_EQ(bus.run(send("/other"), "65534", &err), 0)
        << "the sender is not told: " << err.toStdString();
    EXPECT_EQ(bus.run(send("/root"), QString(), &err), 0) << err.toStdString();
    // The bus routes the signals in the order they were sent: once root's has arrived, the other
    // user's has been dealt with.
    ASSERT_TRUE(QTest::qWaitFor([&] { return counter.paths.contains("/root"); }, 5000))
        << "root's arrives";
    EXPECT_EQ(counter.paths, QStringList { "/root" }) << "another user's never arrives";
    QDBusConnection::disconnectFromBus("listener");
}

INSTANTIATE_TEST_SUITE_P(Table, PlatformSignals,
    ::testing::Values(SignalCase { "PlatformEvent", "com.vantaro.Orvane.Event.notify",
                          { "string:DMManager_init_end" } },
        SignalCase { "SettingsChanged", "com.vantaro.Orvane.OrvInterface.settingsChanged",
            { "dict:string:string:EdmServerAddress,10.0.0.9" } }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

#include "tst_dbuspolicy.moc"
