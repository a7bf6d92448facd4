#pragma once

#include <QString>

// The options the server may give a ping or a traceroute in an action's "args". They go onto the
// command line of a program that runs as root, so only a short list of options is taken, each
// with a bounded value: nothing that floods ("-f", an interval under 0.2 s), preloads ("-l") or
// names a file, an interface or a source address.
//
//   ping, ping6:              -c N (1-86400)  -w N (1-86400)  -W N (1-60)  -s N (0-65507)
//                             -t N (1-255)  -i SECONDS (0.2-3600)  -n  -q
//   traceroute, traceroute6:  -q N (1-10)  -m N (1-255)  -w SECONDS (0.1-60)  -n
//
// An option is a token of its own ("-c 3" or "-c3"); flags are not run together ("-nq" is
// refused), and nothing but options may appear. Pure; any thread.
class DiagnosticOptions
{
public:
    enum class Tool { Ping, Traceroute };

    // Whether `args` holds only allowed options with values in their bounds; *why says what
    // is wrong when it does not. Empty text passes (the runner then uses its defaults).
    static bool check(Tool tool, const QString& args, QString* why);
};
