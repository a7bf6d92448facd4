#pragma once

#include "platform/core/stopwatchdog.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

class QSocketNotifier;
class SettingsHook;

// The application object. Once the event loop runs it drives every module: it claims the
// module's service name (a second instance, whose name is taken, exits with code 1), calls
// check and init, fills the hook map, exports the module object with its adaptor, listens for
// "SettingsManager"'s settingsChanged (delivered as the "DEFAULTHOOK" hook) and calls run.
// SIGTERM and SIGINT call every module's stop() and leave the event loop with code 0, within
// StopWatchdog's bound whatever holds the main thread.
//
// Without the bus the agent is deaf and dumb, so it does not stay up without one: a bus that
// cannot be reached at start is tried again every second for kBusWaitMs (it may be starting
// late), then the process ends with kExitNoBus; a bus connection that is lost later (its daemon
// ended or restarted, taking the agent's name and subscriptions with it) stops the modules and
// ends the process with kExitNoBus, so that the service manager starts a fresh agent.
//
// Main thread.
class OrvApplication : public QCoreApplication
{
    Q_OBJECT
public:
    static constexpr int kBusWaitMs = 15000;
    static constexpr int kExitNoBus = 3;

    OrvApplication(int& argc, char** argv);
    ~OrvApplication() override;

private slots:
    void startModules();
    void onTerminationSignal();
    void onBusLost();

private:
    bool claimService(class OrvModule* module);
    // Whether the bus is reached; else a new try is armed, or the process ends when the wait is
    // over.
    bool busReached();
    void stopModules();

    StopWatchdog m_watchdog;
    SettingsHook* m_settingsHook;
    QSocketNotifier* m_signalNotifier = nullptr;
    QTimer m_busRetry;
    QElapsedTimer m_busWait;
    bool m_started = false;
};
