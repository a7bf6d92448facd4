#include "routing/rebootreasondelivery.h"

// Starts true, so the first device report of the process carries the reason.
std::atomic<bool> RebootReasonDelivery::s_pending { true };

bool RebootReasonDelivery::pending()
{
    return s_pending.load();
}

void RebootReasonDelivery::reportWritten()
{
    s_pending.store(false);
}
