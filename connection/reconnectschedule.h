#pragma once

#include <QStringList>

#include <cstdint>

// When the connection tries again after a loss, and whether it tries at all. Pure: the settings
// and the random offset come in, so every delay can be worked out in a table. Any thread.
//
// The delay before the next attempt is interval + offset in the fixed mode (any mode but 0), and
// offset + interval * 2^attempts (attempts capped at 16) in the exponential mode 0; it is bounded
// by the maximum, and never shorter than one second: an interval or maximum of 0 or less would
// otherwise have the timer service reconnect on every tick.
class ReconnectSchedule
{
public:
    // The settings, as read at the moment of use, with the fallbacks of absent keys.
    struct Settings
    {
        int interval = 60; // "EdmServerRetryInterval", seconds
        int mode = 0; // "DeviceEdmServerRetryMode"
        int max = 3600; // "DeviceEdmServerRetryIntervalMax", seconds
        int offsetRange = 10; // "DeviceEdmServerRetryIntervalOffsetRange", seconds
    };

    static constexpr unsigned int kMaxDoublings = 16;
    static constexpr int kShortestDelay = 1;

    // The settings whose change restarts the count of attempts (and a schedule that gave up).
    static const QStringList& restartKeys();

    // The random offset: uniform in 0..range (a negative range counts as 0), drawn from a MINSTD
    // generator seeded once from the system's random source.
    static int randomOffset(int range);

    // The delay before attempt attempts + 1, before the maximum applies.
    static double calculated(const Settings& settings, uint32_t attempts, int offset);
    // The delay in seconds: `calculated` bounded by the maximum and by the shortest delay.
    static int bounded(const Settings& settings, double calculated);

    // Whether another attempt follows `attempts` failed ones: always with a limit of -1, else
    // while attempts < limit (compared unsigned, as the attempt counter is).
    static bool mayRetry(int limit, uint32_t attempts);
};
