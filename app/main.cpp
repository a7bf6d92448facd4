#include "actions/maintenancesequence.h"
#include "app/commandline.h"
#include "app/externalproxy.h"
#include "platform/bus/orvapplication.h"
#include "routing/threadpool.h"

#include <cstring>

int main(int argc, char** argv)
{
    // Before anything starts a thread: the tick is to wake only the timer thread.
    ThreadPool::blockTick();
    // The runner of a factory reset: the agent's own program in a process of its own.
    if (argc > 1 && std::strcmp(argv[1], MaintenanceSequence::kRunOption) == 0)
        return MaintenanceSequence::runFromArguments(argc - 2, argv + 2);
    if (const std::optional<int> code = commandline::check(argc, argv))
        return *code;
    auto* app = new OrvApplication(argc, argv);
    QCoreApplication::setApplicationName(QString("%1").arg("ExternalProxy", 0, QLatin1Char(' ')));
    ExternalProxy::instance();
    const int code = QCoreApplication::exec();
    delete ExternalProxy::instance();
    delete app;
    return code;
}
