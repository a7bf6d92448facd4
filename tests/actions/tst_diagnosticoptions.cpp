/*
 * Table-driven test of DiagnosticOptions::check. Each row names a tool, an argument string and
 * whether it must pass, and the single parameterised test checks the verdict together with the
 * reason text. Boundary pairs pin the limits: "-i 0.2" passes and "-i 0.19" is refused; "-s 65507"
 * passes and "-s 65508" is refused. Other rows show that options are checked per tool, with "-m"
 * refused for ping and "-c" refused for traceroute.
 */
#include "actions/diagnosticoptions.h"

#include "testutil.h"

#include <gtest/gtest.h>

namespace {

using Tool = DiagnosticOptions::Tool;

struct OptionsCase
{
    const char* name;
    Tool tool;
    const char* args;
    bool allowed;
};
ORV_PRINTS_NAME(OptionsCase)

OptionsCase ok(const char* name, Tool tool, const char* args)
{
    return { name, tool, args, true };
}

OptionsCase refused(const char* name, Tool tool, const char* args)
{
    return { name, tool, args, false };
}

class Options : public ::testing::TestWithParam<OptionsCase>
{ };

TEST_P(Options, OnlyListedOptionsWithBoundedValuesPass)
{
    QString why;
    // Printing the reason makes a failing row show the rejection message the checker gave.
    EXPECT_EQ(DiagnosticOptions::check(GetParam().tool, GetParam().args, &why), GetParam().allowed)
        << why.toStdString();
    // The reason is filled exactly when the arguments are refused; an accepted row with a reason
    // fails just as a refused row without one does.
    EXPECT_EQ(why.isEmpty(), GetParam().allowed) << why.toStdString();
}

const OptionsCase kCases[] = {
    ok("none", Tool::Ping, ""),
    ok("blanks_only", Tool::Ping, "  "),
    ok("ping_default", Tool::Ping, " -w 4 "),
    ok("ping_count", Tool::Ping, "-c 3"),
    ok("ping_value_attached", Tool::Ping, "-c3"),
    ok("ping_all_listed", Tool::Ping, "-c 5 -w 10 -W 2 -s 1400 -t 64 -i 0.5 -n -q"),
    ok("ping_slowest_interval_floor", Tool::Ping, "-i 0.2"),
    ok("ping_whole_interval", Tool::Ping, "-i 2"),
    ok("ping_largest_size", Tool::Ping, "-s 65507"),
    ok("ping_size_zero", Tool::Ping, "-s 0"),
    ok("traceroute_default", Tool::Traceroute, " -q 1 "),
    ok("traceroute_all_listed", Tool::Traceroute, "-q 3 -m 30 -w 2.5 -n"),
    // What the server must never reach: floods, preloads, files, interfaces, sources.
    refused("ping_flood", Tool::Ping, "-f"),
    refused("ping_flood_with_count", Tool::Ping, "-c 3 -f"),
    refused("ping_preload", Tool::Ping, "-l 65536"),
    refused("ping_interval_too_short", Tool::Ping, "-i 0.001"),
    refused("ping_interval_just_under", Tool::Ping, "-i 0.19"),
    refused("ping_interface", Tool::Ping, "-I eth0"),
    refused("ping_pattern", Tool::Ping, "-p ff"),
    refused("ping_size_too_large", Tool::Ping, "-s 65508"),
    refused("ping_ttl_zero", Tool::Ping, "-t 0"),
    refused("ping_count_zero", Tool::Ping, "-c 0"),
    refused("ping_count_negative", Tool::Ping, "-c -1"),
    refused("ping_value_missing", Tool::Ping, "-c"),
    refused("ping_value_not_a_number", Tool::Ping, "-c x"),
    refused("ping_exponent", Tool::Ping, "-i 1e-3"),
    refused("ping_fraction_where_whole", Tool::Ping, "-c 1.5"),
    refused("ping_flags_run_together", Tool::Ping, "-nq"),
    refused("ping_long_option", Tool::Ping, "--flood"),
    refused("ping_target_in_args", Tool::Ping, "10.0.0.1"),
    refused("ping_quote", Tool::Ping, "-c \"3\""),
    refused("ping_semicolon", Tool::Ping, "-c 3;reboot"),
    refused("ping_tab", Tool::Ping, "-c\t3"),
    refused("ping_newline", Tool::Ping, "-c 3\n-f"),
    refused("traceroute_icmp", Tool::Traceroute, "-I"),
    refused("traceroute_source", Tool::Traceroute, "-s 10.0.0.1"),
    refused("traceroute_queries_too_many", Tool::Traceroute, "-q 11"),
    refused("traceroute_hops_too_many", Tool::Traceroute, "-m 256"),
    refused("traceroute_ping_option", Tool::Traceroute, "-c 3"),
    refused("ping_traceroute_option", Tool::Ping, "-m 5"),
};
// Each row is named by its name field, so names must stay unique and use only letters, digits and
// underscores; a failure then reads as
// Table/Options.OnlyListedOptionsWithBoundedValuesPass/ping_flood.
INSTANTIATE_TEST_SUITE_P(Table, Options, ::testing::ValuesIn(kCases),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
