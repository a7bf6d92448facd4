// The floor of the agent's idle figures: a process that does nothing but take a 50 ms SIGALRM
// tick the way the agent's timer thread does (the signal blocked everywhere but one thread, whose
// handler posts a semaphore that thread waits on). Runs until killed.
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/time.h>

#include <cerrno>
#include <thread>

namespace {

sem_t g_tick;

void onTick(int)
{
    sem_post(&g_tick);
}

} // namespace

int main()
{
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    sem_init(&g_tick, 0, 0);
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
        pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
        for (;;) {
            while (sem_wait(&g_tick) != 0 && errno == EINTR) { }
        }
    });
    ticker.join();
}
