#include "connection/capturecommand.h"

#include "testutil.h"

#include <gtest/gtest.h>

namespace {

using Flags = QNetworkInterface::InterfaceFlags;

const Flags kUp = QNetworkInterface::IsUp;
const Flags kRunning = QNetworkInterface::IsRunning;
const Flags kLoopback = QNetworkInterface::IsLoopBack;

CaptureCommand::Interface iface(const char* name, Flags flags)
{
    return { name, flags };
}

struct CaptureCase
{
    const char* name;
    QList<CaptureCommand::Interface> interfaces;
    const char* options; // what follows the filter terms
};
ORV_PRINTS_NAME(CaptureCase)

class Capture : public ::testing::TestWithParam<CaptureCase>
{ };

TEST_P(Capture, KeepsOffTheConnectionAndNamesTheLiveInterfaces)
{
    const CaptureCase& c = GetParam();
    EXPECT_EQ(
        CaptureCommand::build("tcpdump -s 0 -w - not port 22", 443, "192.0.2.10", c.interfaces),
        QString("tcpdump -s 0 -w - not port 22 and not dst port 443 and not dst host 192.0.2.10")
            + c.options);
}

INSTANTIATE_TEST_SUITE_P(Table, Capture,
    ::testing::Values(
        CaptureCase { "loopback_and_one_live",
            { iface("lo", kLoopback | kUp | kRunning), iface("eth0", kUp | kRunning) },
            " -i eth0" },
        CaptureCase { "two_live_in_order",
            { iface("wlan0", kUp | kRunning), iface("eth0", kUp | kRunning) },
            " -i wlan0 -i eth0" },
        CaptureCase {
            "only_one_down", { iface("lo", kLoopback | kUp | kRunning), iface("eth0", {}) }, "" },
        CaptureCase { "up_but_not_running", { iface("eth0", kUp) }, "" },
        CaptureCase { "running_but_not_up", { iface("eth0", kRunning) }, "" },
        CaptureCase { "loopback_never", { iface("lo2", kLoopback | kUp | kRunning) }, "" },
        CaptureCase { "no_interfaces", {}, "" },
        // A quote would join the arguments after it into one when the line is split.
        CaptureCase { "name_with_a_quote_left_out",
            { iface("ev\"il", kUp | kRunning), iface("eth0", kUp | kRunning) }, " -i eth0" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CaptureCommand, IPv6PeerIsWrittenAsItsAddressText)
{
    EXPECT_EQ(CaptureCommand::build("tcpdump", 8443, "::1", {}),
        QString("tcpdump and not dst port 8443 and not dst host ::1"));
}

} // namespace
