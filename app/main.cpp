#include "app/commandline.h"
#include "app/externalproxy.h"
#include "platform/bus/orvapplication.h"
#include "routing/threadpool.h"

int main(int argc, char** argv)
{
    // Before anything starts a thread: the tick is to wake only the timer thread.
    ThreadPool::blockTick();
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
