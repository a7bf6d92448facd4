#pragma once

#include <atomic>

// Whether the reason of the last reboot has reached the server. The process tells it once: the
// device reports carry it until one that does has been written to a connection's socket. A report
// lost with its connection (one that closed while the SIP user agent kept the report waiting) no
// longer takes the reason with it, and the report of the next connection carries it instead.
//
// Process-wide; any thread.
class RebootReasonDelivery
{
public:
    static bool pending();
    // A device report was written to a socket: if it was built while the reason was pending, it
    // carried the reason.
    static void reportWritten();

private:
    static std::atomic<bool> s_pending;
};
