#pragma once

#include <QString>

// The identifier of a report the agent originates (the device report, a registration report):
// the first output of a Mersenne Twister seeded once per report from the system's random
// device, as unsigned decimal text. The server pairs its answer with the report by it.
// Thread-safe: every draw has its own generator.
class ReportId
{
public:
    static QString draw();
};
