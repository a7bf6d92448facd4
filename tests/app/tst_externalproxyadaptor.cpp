#include "privatebus.h"
#include "testutil.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <csignal>

namespace {

const char kService[] = "com.vantaro.Orvane.ExternalProxy";
const char kPath[] = "/com/vantaro/Orvane/ExternalProxy";
const char kInterface[] = "com.vantaro.Orvane.OrvInterface";

// The built agent on the private bus, beside the settings service stand-in.
class Agent : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus.isRunning());
        ASSERT_TRUE(sim.isReady());
        qputenv("ORV_SYSROOT", root.path().toUtf8());
        testutil::startBuilt(agent, testutil::builtProgram("app/ExternalProxy"), QStringList());
        ASSERT_TRUE(agent.waitForStarted(5000));
        // Calls made before the name is owned would fail for want of a receiver.
        ASSERT_TRUE(bus.waitForOwner(kService));
    }
    void TearDown() override
    {
        // Some tests end the agent themselves, as the SIGTERM test does.
        if (agent.state() != QProcess::NotRunning) {
            agent.kill();
            agent.waitForFinished(3000);
        }
    }

    QDBusMessage call(const QString& method, const QList<QVariant>& args)
    {
        QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
        message.setArguments(args);
        return QDBusConnection::sessionBus().call(message, QDBus::Block, 5000);
    }

    QByteArray log()
    {
        // Reading drains the process buffer, so output is accumulated rather than replaced.
        output += agent.readAllStandardError();
        return output;
    }

    PrivateBus bus;
    testutil::PhoneSim sim { {} };
    QTemporaryDir root;
    QProcess agent;
    QByteArray output;
};

// Method name -> in and out signatures of the interface, from the object's introspection.
QMap<QString, QString> introspectedMethods(const QString& xml)
{
    // Records, for each method of kInterface only, its argument types split by direction, so
    // loadPlugins with in-arguments "as" and "b" becomes "as b -> ".
    QMap<QString, QString> methods;
    QXmlStreamReader reader(xml);
    bool inInterface = false;
    QString method, in, out;
    while (!reader.atEnd()) {
        reader.readNext();
        const auto attrs = reader.attributes();
        // Each interface start resets the flag, so methods of other interfaces are skipped.
        if (reader.isStartElement() && reader.name() == QLatin1String("interface"))
            inInterface = attrs.value("name") == QLatin1String(kInterface);
        if (!inInterface)
            continue;
        if (reader.isStartElement() && reader.name() == QLatin1String("method")) {
            method = attrs.value("name").toString();
            // The type lists restart with each method.
            in.clear();
            out.clear();
        } else if (reader.isStartElement() && reader.name() == QLatin1String("arg")) {
            (attrs.value("direction") == QLatin1String("out") ? out : in)
                += attrs.value("type").toString() + " ";
        } else if (reader.isEndElement() && reader.name() == QLatin1String("method")) {
            methods.insert(method, in.trimmed() + " -> " + out.trimmed());
        }
    }
    return methods;
}

TEST_F(Agent, IntrospectionShowsTheFiveMethods)
{
    const QDBusMessage reply = QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
        kService, kPath, "org.freedesktop.DBus.Introspectable", "Introspect"));
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage);
    // OnHttpRequest takes one struct and returns nothing; reloadCmdFile returns an int.
    const QMap<QString, QString> expected { { "OnHttpRequest", "(iiisui) -> " },
        { "command_test", "s as -> s" }, { "reloadCmdFile", "as -> i" },
        { "loadPlugins", "as b -> " }, { "unloadPlugins", "as -> " } };
    EXPECT_EQ(introspectedMethods(reply.arguments().value(0).toString()), expected);
}

TEST_F(Agent, CommandTestAndReloadAnswer)
{
    EXPECT_EQ(call("command_test", { "OnHttpRequest", QStringList { "1", "2", "x" } }).arguments(),
        QList<QVariant> { "too few args" });
    EXPECT_EQ(
        call("command_test", { "OnHttpRequest", QStringList { "1", "2", "x", "3" } }).arguments(),
        QList<QVariant> { "success" });
    // Reloading a known command file answers 0.
    EXPECT_EQ(call("reloadCmdFile", { QStringList { "system_command" } }).arguments(),
        QList<QVariant> { 0 });
}

// A factory reset run by the test command, against a command file whose lines only record that
// they ran: nothing here may reset or reboot the machine.
TEST_F(Agent, CommandTestRunsAFactoryResetFromTheReloadedCommandFile)
{
    const QString steps = root.filePath("steps");
    // Builds a command file whose entry "3" runs a script twice; each run appends the script's
    // name and arguments to the steps file, so "first now" then "first reboot" shows the order.
    const auto table = [&](const char* name) {
        const QString step = testutil::writeScript(root.filePath(name),
            QByteArray("echo ") + name + " \"$@\" >> " + steps.toUtf8() + "\n");
        return QJsonDocument(
            QJsonObject { { "3",
                QJsonObject { { "command", QJsonArray { step + " now", step + " reboot&" } } } } })
            .toJson();
    };
    const QString file
        = root.filePath("etc/OrvApplication/module/ExternalProxy/system_command.json");
    testutil::writeFile(file, table("first"));
    EXPECT_EQ(call("command_test", { "OnEdmActionRequest", QStringList { "3", "http://x", "1" } })
                  .arguments(),
        QList<QVariant> { "success" });
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return testutil::readFile(steps) == "first now\nfirst reboot\n"; }, 5000))
        << testutil::readFile(steps).constData();

    testutil::writeFile(file, table("second"));
    // Reloading under this name picks up the rewritten system_command.json, as the "second" lines
    // then show.
    EXPECT_EQ(call("reloadCmdFile", { QStringList { "DeviceEdmDignoseCmdCfg" } }).arguments(),
        QList<QVariant> { 0 });
    // The action needs three strings; two give "too few args".
    EXPECT_EQ(
        call("command_test", { "OnEdmActionRequest", QStringList { "3", "http://x" } }).arguments(),
        QList<QVariant> { "too few args" });
    EXPECT_EQ(call("command_test", { "OnEdmActionRequest", QStringList { "3", "http://x", "1" } })
                  .arguments(),
        QList<QVariant> { "success" });
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return testutil::readFile(steps)
                == "first now\nfirst reboot\nsecond now\nsecond reboot\n";
        },
        5000))
        << testutil::readFile(steps).constData();
    EXPECT_FALSE(log().contains("cannot invoke OnEdmActionRequest"));
}

TEST_F(Agent, HttpCancelOverDBusBecomesANamedMessage)
{
    QDBusArgument request;
    request.beginStructure();
    // Field order follows the (iiisui) signature; seq is 77, and "payload" is the 7 bytes of data
    // the log reports.
    request << qint32(2) << qint32(6) << qint32(4) << QString("payload") << quint32(77)
            << qint32(0);
    request.endStructure();
    const QDBusMessage reply = call("OnHttpRequest", { QVariant::fromValue(request) });
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return log().contains("http request BsftCancel seq 77 (7 bytes of data)"); }, 5000));
}

TEST_F(Agent, BadCallsGetErrorRepliesAndTheAgentGoesOn)
{
    QDBusArgument shortStruct;
    shortStruct.beginStructure();
    shortStruct << qint32(2) << qint32(6);
    shortStruct.endStructure();
    // Cases include a short struct, missing arguments, wrong argument types, an extra argument and
    // an unknown method.
    const QList<QPair<QString, QList<QVariant>>> bad {
        { "OnHttpRequest", { QVariant::fromValue(shortStruct) } },
        { "OnHttpRequest", {} },
        { "loadPlugins", { QString("notalist"), true } },
        { "loadPlugins", { QStringList { "x" } } },
        { "command_test", { 5 } },
        { "unloadPlugins", { QStringList(), QStringList() } },
        { "noSuchMethod", {} },
    };
    for (const auto& c : bad)
        EXPECT_EQ(call(c.first, c.second).type(), QDBusMessage::ErrorMessage)
            << c.first.toStdString();
    // After every error reply the agent is still running and still answers a good call.
    EXPECT_EQ(agent.state(), QProcess::Running);
    EXPECT_EQ(
        call("command_test", { "x", QStringList() }).arguments(), QList<QVariant> { "success" });
}

TEST_F(Agent, SigtermEndsWithCodeZero)
{
    ::kill(pid_t(agent.processId()), SIGTERM);
    ASSERT_TRUE(agent.waitForFinished(5000));
    EXPECT_EQ(agent.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(agent.exitCode(), 0);
    // The agent logs "[stop]" on its way out after SIGTERM.
    EXPECT_TRUE(log().contains("[stop]"));
}

} // namespace
