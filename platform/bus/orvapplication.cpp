#include "platform/bus/orvapplication.h"

#include "platform/bus/orvdbus.h"
#include "platform/bus/orvevent.h"
#include "platform/bus/orvmodule.h"
#include "platform/bus/setting.h"
#include "platform/bus/settingshook.h"
#include "platform/core/orvlogger.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int g_signalPipe[2] = { -1, -1 };

// Signal context: only write(2), which is async-signal-safe.
void onSignal(int)
{
    const char byte = 1;
    const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
    (void)written;
}

} // namespace

OrvApplication::OrvApplication(int& argc, char** argv)
    : QCoreApplication(argc, argv)
    , m_settingsHook(new SettingsHook(this))
{
    OrvLogger::logger()->installQtMessageHandler();
    qRegisterMetaType<OrvEvent>("OrvEvent");
    qRegisterMetaType<Setting>("Setting");
    qRegisterMetaType<ListSetting>("ListSetting");

    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        m_signalNotifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, this);
        connect(m_signalNotifier, &QSocketNotifier::activated, this,
            &OrvApplication::onTerminationSignal);
        struct sigaction action = {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGINT, &action, nullptr);
    } else {
        orvError(
            QStringLiteral("cannot create the signal pipe; SIGTERM ends the process abruptly"));
    }
    QTimer::singleShot(0, this, &OrvApplication::startModules);
}

OrvApplication::~OrvApplication()
{
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
}

bool OrvApplication::claimService(OrvModule* module)
{
    QDBusConnection bus = orv::bus();
    if (!bus.isConnected())
        return true; // already reported; the module runs without the bus
    const QString service = orv::serviceName(module->moduleName());
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply
        = bus.interface()->registerService(service, QDBusConnectionInterface::DontQueueService,
            QDBusConnectionInterface::DontAllowReplacement);
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered)
        return true;
    orvEmergency(
        QStringLiteral("cannot own the D-Bus name %1 (%2): is another instance running?")
            .arg(service, reply.isValid() ? QStringLiteral("taken") : reply.error().message()));
    return false;
}

void OrvApplication::startModules()
{
    const QList<OrvModule*> modules = OrvModule::modules();
    for (OrvModule* module : modules) {
        if (!claimService(module)) {
            exit(1);
            return;
        }
    }
    QDBusConnection bus = orv::bus();
    m_settingsHook->listen();
    for (OrvModule* module : modules) {
        module->check();
        module->init();
        module->initInternalHookMap();
        if (bus.isConnected()
            && !bus.registerObject(
                orv::objectPath(module->moduleName()), module, QDBusConnection::ExportAdaptors)) {
            orvError(QStringLiteral("cannot export %1 on D-Bus: %2")
                         .arg(orv::objectPath(module->moduleName()), bus.lastError().message()));
        }
        module->run();
    }
}

void OrvApplication::onTerminationSignal()
{
    char buffer[16];
    while (::read(g_signalPipe[0], buffer, sizeof buffer) > 0) { }
    orvInfo(QStringLiteral("termination signal received; stopping"));
    for (OrvModule* module : OrvModule::modules())
        module->stop();
    quit();
}
