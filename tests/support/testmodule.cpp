// A module hosted by OrvApplication, for the tests of the module host. It prints every
// lifecycle call and hook on standard output and offers "ping" on its D-Bus interface.
// ORV_TEST_INIT_MS makes its init() take that long, as a module's first calls to its peers may.

#include "platform/bus/orvapplication.h"
#include "platform/bus/orvmodule.h"

#include <QDBusAbstractAdaptor>
#include <QTextStream>
#include <QThread>

namespace {

void say(const QString& text)
{
    QTextStream out(stdout);
    out << "lifecycle: " << text << '\n';
    out.flush();
}

} // namespace

class TestModuleAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.vantaro.Orvane.OrvInterface")
public:
    explicit TestModuleAdaptor(QObject* parent)
        : QDBusAbstractAdaptor(parent)
    { }

public slots:
    QString ping(const QString& text) { return QStringLiteral("pong:") + text; }
};

class TestModule : public OrvModule
{
    Q_OBJECT
public:
    TestModule()
        : OrvModule("TestModule")
    { }

    bool check() override { return say("check"), true; }
    bool init() override
    {
        say("init");
        QThread::msleep(qEnvironmentVariableIntValue("ORV_TEST_INIT_MS"));
        m_adaptor = new TestModuleAdaptor(this);
        return true;
    }
    bool run() override { return say("run"), true; }
    bool stop() override { return say("stop"), true; }
    void initInternalHookMap() override
    {
        say("hookmap");
        m_internalHookMap = { { "DEFAULTHOOK", "defaultHook" } };
    }

public slots:
    void defaultHook(ListSetting settings)
    {
        QStringList names;
        for (const Setting& s : settings)
            names << s.name() + "=" + s.value().toString();
        say("hook " + names.join(','));
    }
};

int main(int argc, char** argv)
{
    OrvApplication app(argc, argv);
    auto* module = new TestModule;
    const int code = app.exec();
    delete module;
    return code;
}

#include "testmodule.moc"
