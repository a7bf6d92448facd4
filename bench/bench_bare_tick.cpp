// The floor of the agent's idle figures: a process that does nothing but take a 50 ms SIGALRM
// tick the way the agent's timer thread does (the signal blocked in every thread, one thread
// taking it from the pending signals with sigwaitinfo). Runs until killed.
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <cerrno>
#include <thread>

namespace {

void onTick(int)
{ }

} // namespace

int main()
{
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    struct sigaction action = {};
    action.sa_handler = &onTick;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &action, nullptr);
    itimerval timer = {};
    timer.it_value.tv_usec = 50000;
    timer.it_interval.tv_usec = 50000;
    setitimer(ITIMER_REAL, &timer, nullptr);
    std::thread ticker([&alarm] {
        for (;;) {
            siginfo_t info;
            while (sigwaitinfo(&alarm, &info) < 0 && errno == EINTR) { }
        }
    });
    ticker.join();
}
