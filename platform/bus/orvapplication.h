#pragma once

#include <QCoreApplication>

class QSocketNotifier;
class SettingsHook;

// The application object. Once the event loop runs it drives every module: it claims the
// module's service name (a second instance, whose name is taken, exits with code 1), calls
// check and init, fills the hook map, exports the module object with its adaptor, listens for
// "SettingsManager"'s settingsChanged (delivered as the "DEFAULTHOOK" hook) and calls run.
// SIGTERM and SIGINT call every module's stop() and leave the event loop with code 0.
//
// Main thread.
class OrvApplication : public QCoreApplication
{
    Q_OBJECT
public:
    OrvApplication(int& argc, char** argv);
    ~OrvApplication() override;

private slots:
    void startModules();
    void onTerminationSignal();

private:
    bool claimService(class OrvModule* module);

    SettingsHook* m_settingsHook;
    QSocketNotifier* m_signalNotifier = nullptr;
};
