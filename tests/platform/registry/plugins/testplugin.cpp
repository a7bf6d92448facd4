#include "platform/registry/plugin.h"

#include <QFile>
#include <QObject>

#include <stdexcept>

namespace {

// Appends one line to the file named by ORV_TEST_PLUGIN_LOG, so a test sees every construction,
// start, stop and destruction, across unloads and reloads of this library.
void journal(const char* event)
{
    const QString path = QString::fromLocal8Bit(qgetenv("ORV_TEST_PLUGIN_LOG"));
    if (path.isEmpty())
        return;
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
        file.write(QByteArray(event) + '\n');
}

// ORV_TEST_PLUGIN_FAIL=start or =stop makes that call throw.
void failIfAsked(const char* event)
{
    if (qgetenv("ORV_TEST_PLUGIN_FAIL") == event)
        throw std::runtime_error(std::string("asked to fail in ") + event);
}

} // namespace

class TestPlugin : public QObject, public Plugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID OrvPlugin_iid)
    Q_INTERFACES(Plugin)
public:
    TestPlugin() { journal("construct"); }
    ~TestPlugin() override { journal("destroy"); }

    void start() override
    {
        journal("start");
        failIfAsked("start");
    }

    void stop() override
    {
        journal("stop");
        failIfAsked("stop");
    }
};

#include "testplugin.moc"
