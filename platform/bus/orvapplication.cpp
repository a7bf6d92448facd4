/*
 * Runs the agent's process. At construction it routes Qt messages to the logger, registers
 * metatypes and turns SIGTERM and SIGINT into a byte on a pipe, so shutdown runs in the event
 * loop. Startup is deferred to the loop and waits for the D-Bus bus, retrying each second. It
 * exports every module's object before claiming the module's name, then starts the modules in
 * order. Losing the bus or receiving a signal stops the started modules once and ends the loop.
 */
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
StopWatchdog* g_watchdog = nullptr;

// Signal context: only write(2), which is async-signal-safe.
void onSignal(int)
{
    const char byte = 1;
    // The pipe is non-blocking, so a full pipe makes the write fail instead of hanging. A byte is
    // already waiting then, so the signal is not missed.
    const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
    (void)written;
    if (g_watchdog)
        g_watchdog->arm();
}

const char kLocalPath[] = "/org/freedesktop/DBus/Local";
const char kLocalInterface[] = "org.freedesktop.DBus.Local";

QString busKind()
{
    return orv::usesSessionBus() ? QStringLiteral("session") : QStringLiteral("system");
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

    g_watchdog = &m_watchdog;
    m_busRetry.setSingleShot(true);
    m_busRetry.setInterval(1000);
    connect(&m_busRetry, &QTimer::timeout, this, &OrvApplication::startModules);
    // O_NONBLOCK keeps the handler's write and the drain loop from blocking. O_CLOEXEC keeps the
    // pipe out of child processes.
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        m_signalNotifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, this);
        connect(m_signalNotifier, &QSocketNotifier::activated, this,
            &OrvApplication::onTerminationSignal);
        struct sigaction action = {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        // SA_RESTART makes system calls interrupted by the signal resume instead of failing with
        // EINTR.
        action.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGINT, &action, nullptr);
    } else {
        orvError(
            QStringLiteral("cannot create the signal pipe; SIGTERM ends the process abruptly"));
    }
    // Deferred so that startup runs inside the event loop, where its exit() calls can end it.
    QTimer::singleShot(0, this, &OrvApplication::startModules);
}

OrvApplication::~OrvApplication()
{
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    // The handlers are reset first, so a late signal no longer reaches the watchdog pointer while
    // it is cleared.
    g_watchdog = nullptr;
}

bool OrvApplication::busReached()
{
    // The timer starts on the first attempt only, so retries measure the total wait.
    if (!m_busWait.isValid())
        m_busWait.start();
    orvDebug(QStringLiteral("reaching the D-Bus %1 bus").arg(busKind()));
    if (orv::bus().isConnected()) {
        // Logs only when reaching the bus took at least one retry interval, so a normal start
        // stays quiet.
        if (m_busWait.elapsed() >= m_busRetry.interval())
            orvInfo(QStringLiteral("reached the D-Bus %1 bus after %2 s")
                        .arg(busKind())
                        .arg(m_busWait.elapsed() / 1000));
        return true;
    }
    if (m_busWait.elapsed() >= kBusWaitMs) {
        orvError(QStringLiteral("no D-Bus %1 bus within %2 s; ending with code %3 (the service "
                                "manager starts the agent again)")
                     .arg(busKind())
                     .arg(kBusWaitMs / 1000)
                     .arg(kExitNoBus));
        exit(kExitNoBus);
        return false;
    }
    // The single-shot retry calls startModules again, which returns here.
    m_busRetry.start();
    return false;
}

void OrvApplication::onBusLost()
{
    orvError(QStringLiteral("the D-Bus %1 bus connection is lost (its daemon ended or restarted, "
                            "and the agent's name and subscriptions with it); stopping with code "
                            "%2 so that the service manager starts a fresh agent")
                 .arg(busKind())
                 .arg(kExitNoBus));
    // Modules stop before exit(), since exit() only leaves the loop once control returns to it.
    stopModules();
    exit(kExitNoBus);
}

void OrvApplication::stopModules()
{
    // The flag makes stopping happen once: a signal after a bus loss does not stop the modules
    // twice, and modules are never stopped before startup set it.
    if (!m_started)
        return;
    m_started = false;
    for (OrvModule* module : OrvModule::modules())
        module->stop();
}

bool OrvApplication::claimService(OrvModule* module)
{
    QDBusConnection bus = orv::bus();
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
    if (!busReached())
        return;
    QDBusConnection bus = orv::bus();
    // The D-Bus library emits Disconnected on this local path when the connection drops. This line
    // is reached only once the bus is connected, so the watch is made once.
    if (!bus.connect(QString(), QString::fromLatin1(kLocalPath),
            QString::fromLatin1(kLocalInterface), QStringLiteral("Disconnected"), this,
            SLOT(onBusLost())))
        orvWarning(
            QStringLiteral("cannot watch the bus connection: %1").arg(bus.lastError().message()));
    const QList<OrvModule*> modules = OrvModule::modules();
    // The objects are on the bus before their names: a caller that sees a name appear finds its
    // object there. Qt looks a module's adaptors up at each call, so those that init() makes are
    // served too, and calls wait on this thread until every module has started.
    for (OrvModule* module : modules) {
        if (!bus.registerObject(
                orv::objectPath(module->moduleName()), module, QDBusConnection::ExportAdaptors))
            orvError(QStringLiteral("cannot export %1 on D-Bus: %2")
                         .arg(orv::objectPath(module->moduleName()), bus.lastError().message()));
    }
    for (OrvModule* module : modules) {
        if (!claimService(module)) {
            // Exits with code 1, unlike kExitNoBus; m_started is still false, so no module is
            // stopped.
            exit(1);
            return;
        }
    }
    m_started = true;
    m_settingsHook->listen();
    // Each module goes through check, init, initInternalHookMap and run before the next one
    // begins, in the order of OrvModule::modules().
    for (OrvModule* module : modules) {
        module->check();
        module->init();
        module->initInternalHookMap();
        module->run();
    }
}

void OrvApplication::onTerminationSignal()
{
    char buffer[16];
    // Drains every pending byte, since several signals may arrive before one activation.
    while (::read(g_signalPipe[0], buffer, sizeof buffer) > 0) { }
    orvInfo(QStringLiteral("termination signal received; stopping"));
    // Stops a pending bus retry, so startModules cannot run after quit().
    m_busRetry.stop();
    stopModules();
    quit();
}
