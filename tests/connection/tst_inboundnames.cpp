/*
 * Table-driven check of InboundNames::of, which maps a bus message name to a verdict. The server's
 * own requests get Request, and the server's replies to the agent's reports get Answer. Everything
 * else that shares the bus gets Refused. Each row holds a test name used as the parameter suffix,
 * the message name fed in, and the expected verdict.
 */
#include "connection/inboundnames.h"

#include "testutil.h"

#include <gtest/gtest.h>

namespace {

using Verdict = InboundNames::Verdict;

struct NameCase
{
    const char* name;
    const char* messageName;
    Verdict verdict;
};
ORV_PRINTS_NAME(NameCase)

class Names : public ::testing::TestWithParam<NameCase>
{ };

TEST_P(Names, OnlyTheServersRequestsArePosted)
{
    EXPECT_EQ(InboundNames::of(GetParam().messageName), GetParam().verdict);
}

// Matching is exact and case-sensitive. A lowercased request name and the empty name are both
// refused, and so are the names the agent itself sends, such as ActionRsp.
const NameCase kCases[] = {
    { "set_settings", "SetSettingsReq", Verdict::Request },
    { "get_settings", "GetSettingsReq", Verdict::Request },
    { "account_status", "GetAccountRegStatusReq", Verdict::Request },
    { "action", "ActionReq", Verdict::Request },
    { "answer_to_the_device_report", "ReportPhoneRsp", Verdict::Answer },
    { "answer_to_a_registration_report", "ReportRegStatusRsp", Verdict::Answer },
    // The agent's own triggers and the local HTTP requests share the bus with the server's.
    { "device_report_trigger", "StartReportPhone", Verdict::Refused },
    { "registration_trigger", "StartReportRegStatus", Verdict::Refused },
    { "call_info_trigger", "StartReportCallInfo", Verdict::Refused },
    { "http_request", "Http_1_2_3", Verdict::Refused },
    { "http_cancel", "MetaCancel", Verdict::Refused },
    // Names of the schema the agent sends, not the server.
    { "the_agents_own_answer", "ActionRsp", Verdict::Refused },
    { "the_agents_own_report", "ReportPhoneReq", Verdict::Refused },
    { "other_case", "getsettingsreq", Verdict::Refused },
    { "empty", "", Verdict::Refused },
};
INSTANTIATE_TEST_SUITE_P(Table, Names, ::testing::ValuesIn(kCases),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
