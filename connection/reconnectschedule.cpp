/*
 * Turns the reconnection settings into a delay and a decision to retry, and keeps no state of its
 * own. A caller draws an offset with randomOffset and passes it, with the count of failed
 * attempts, to calculated. It then clamps the result with bounded. mayRetry decides separately
 * whether the next attempt happens at all.
 */
#include "connection/reconnectschedule.h"

#include <algorithm>
#include <random>

const QStringList& ReconnectSchedule::restartKeys()
{
    static const QStringList keys { "EdmServerRetryTimes", "DeviceEdmServerRetryMode" };
    return keys;
}

int ReconnectSchedule::randomOffset(int range)
{
    // A negative range would be an empty distribution.
    std::random_device source;
    std::minstd_rand generator(source());
    return std::uniform_int_distribution<int>(0, std::max(0, range))(generator);
}

double ReconnectSchedule::calculated(const Settings& settings, uint32_t attempts, int offset)
{
    const double interval = std::max(kShortestDelay, settings.interval);
    if (settings.mode != 0)
        return interval + offset;
    // For example, interval 60, attempts 3 and offset 5 give 5 + 60 * 8 = 485. With 20 attempts
    // the count is capped at 16, giving 60 * 65536, a value bounded must still hold down.
    const unsigned int doublings = std::min<uint32_t>(attempts, kMaxDoublings);
    return offset + interval * double(1u << doublings);
}

int ReconnectSchedule::bounded(const Settings& settings, double calculated)
{
    // Bounded before the conversion, so a large interval cannot overflow the int.
    const int seconds = calculated < settings.max ? int(calculated) : settings.max;
    // A maximum of 0 gives seconds 0, raised here to 1.
    return std::max(kShortestDelay, seconds);
}

bool ReconnectSchedule::mayRetry(int limit, uint32_t attempts)
{
    // For example, with limit 3, attempts 0, 1 and 2 retry and 3 stops.
    return limit == -1 || attempts < unsigned(limit);
}
