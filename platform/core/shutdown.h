#pragma once

#include <chrono>

// The end of the process's work, announced once from the module's stop path. Whatever waits on a
// thread that must be joined at exit (a pause before a retry, a wait for a command to finish)
// waits here, so that it ends at once when the process stops instead of holding up the join.
//
// Thread-safe. Its state is never destroyed, so a thread may ask at any time, even during exit.
class Shutdown
{
public:
    // Announces the end; every waiter wakes. Further calls do nothing.
    static void request();
    static bool requested();

    // Sleeps for `duration`, or less when the end is announced meanwhile. True when it slept
    // the whole time.
    static bool sleepFor(std::chrono::milliseconds duration);

    // A descriptor that becomes readable when the end is announced (and stays so), for waits
    // in poll(2) beside other descriptors; -1 when none could be made. Never to be read or closed.
    static int descriptor();
};
