#pragma once

#include <QString>

// The target of a ping or traceroute, which the runner puts on a command line: it must be one
// host and nothing the program could read as an option or a second argument.
//
// Accepted: an IPv4 literal; an IPv6 literal, optionally followed by "%" and a scope (an
// interface name or number); or a DNS name of letters, digits, "-", "_" and "." that does not
// start with "-" (at most 253 characters). Anything else, blanks and quotes included, is not a
// host token. Pure; any thread.
class HostTarget
{
public:
    static constexpr int kMaxNameLength = 253;

    static bool isHostToken(const QString& text);
};
