#include "connection/addresswatch.h"

#include "testutil.h"

#include <QByteArray>

#include <gtest/gtest.h>

#include <cstring>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

namespace {

using Event = AddressWatch::Event;

QByteArray attribute(unsigned short type, const QByteArray& payload)
{
    rtattr header = {};
    header.rta_type = type;
    header.rta_len = RTA_LENGTH(payload.size());
    QByteArray bytes(reinterpret_cast<const char*>(&header), sizeof header);
    bytes += payload;
    bytes.resize(int(RTA_ALIGN(header.rta_len)));
    return bytes;
}

QByteArray message(unsigned short type, const QByteArray& body)
{
    nlmsghdr header = {};
    header.nlmsg_type = type;
    header.nlmsg_len = NLMSG_LENGTH(body.size());
    QByteArray bytes(reinterpret_cast<const char*>(&header), sizeof header);
    bytes += body;
    bytes.resize(int(NLMSG_ALIGN(header.nlmsg_len)));
    return bytes;
}

QByteArray addressMessage(unsigned short type, int family, const QByteArray& attributes)
{
    ifaddrmsg body = {};
    body.ifa_family = quint8(family);
    body.ifa_index = 2;
    return message(type,
        QByteArray(reinterpret_cast<const char*>(&body), sizeof body)
                .leftJustified(int(NLMSG_ALIGN(sizeof body)), '\0')
            + attributes);
}

QByteArray linkMessage(unsigned flags)
{
    ifinfomsg body = {};
    body.ifi_index = 3;
    body.ifi_flags = flags;
    return message(RTM_NEWLINK, QByteArray(reinterpret_cast<const char*>(&body), sizeof body));
}

const QByteArray kV4 = QByteArray("\x0a\x4d\x00\x02", 4); // 10.77.0.2
const QByteArray kPeerV4 = QByteArray("\x0a\x4d\x00\x09", 4);
const QByteArray kV6 = QByteArray::fromHex("fe800000000000000000000000000001");

struct ParseCase
{
    const char* name;
    QByteArray bytes;
    QStringList events; // "added 10.77.0.2", "removed ...", "link 3"
};
ORV_PRINTS_NAME(ParseCase)

QStringList described(const QList<Event>& events)
{
    QStringList out;
    for (const Event& e : events) {
        if (e.kind == Event::LinkUp)
            out << QStringLiteral("link %1").arg(e.link);
        else
            out << (e.kind == Event::AddressAdded ? "added " : "removed ") + e.address.toString();
    }
    return out;
}

class Parse : public ::testing::TestWithParam<ParseCase>
{ };

TEST_P(Parse, TellsTheChangesOfOneRead)
{
    const QByteArray& bytes = GetParam().bytes;
    EXPECT_EQ(
        described(AddressWatch::parse(bytes.constData(), size_t(bytes.size()))), GetParam().events);
}

const QByteArray kNewV4 = addressMessage(RTM_NEWADDR, AF_INET, attribute(IFA_ADDRESS, kV4));
const QByteArray kDelV6 = addressMessage(RTM_DELADDR, AF_INET6, attribute(IFA_ADDRESS, kV6));

INSTANTIATE_TEST_SUITE_P(AddressWatch, Parse,
    ::testing::Values(ParseCase { "new_ipv4_address", kNewV4, { "added 10.77.0.2" } },
        ParseCase { "removed_ipv6_address", kDelV6, { "removed fe80::1" } },
        // On a point-to-point link IFA_ADDRESS is the peer's; the local one is ours.
        ParseCase { "local_before_peer",
            addressMessage(
                RTM_DELADDR, AF_INET, attribute(IFA_ADDRESS, kPeerV4) + attribute(IFA_LOCAL, kV4)),
            { "removed 10.77.0.2" } },
        ParseCase { "link_up_and_running", linkMessage(IFF_UP | IFF_RUNNING), { "link 3" } },
        ParseCase { "link_up_without_carrier", linkMessage(IFF_UP), {} },
        ParseCase { "link_down", linkMessage(0), {} },
        ParseCase { "several_in_one_read", kNewV4 + linkMessage(IFF_UP | IFF_RUNNING) + kDelV6,
            { "added 10.77.0.2", "link 3", "removed fe80::1" } },
        ParseCase { "address_of_the_wrong_size",
            addressMessage(RTM_NEWADDR, AF_INET, attribute(IFA_ADDRESS, kV6)), {} },
        ParseCase { "truncated", kNewV4.left(kNewV4.size() - 6), {} },
        ParseCase { "length_beyond_the_read",
            [] {
                QByteArray bytes = kNewV4;
                reinterpret_cast<nlmsghdr*>(bytes.data())->nlmsg_len = 4096;
                return bytes;
            }(),
            {} },
        ParseCase { "garbage", QByteArray(100, '\xff'), {} },
        ParseCase { "nothing", QByteArray(), {} }),
    [](const auto& info) { return std::string(info.param.name); });

// Read from any offset: the headers are not taken where they lie.
TEST(AddressWatch, UnalignedBufferIsRead)
{
    const QByteArray bytes = QByteArray(1, 'x') + kNewV4;
    EXPECT_EQ(described(AddressWatch::parse(bytes.constData() + 1, size_t(kNewV4.size()))),
        QStringList { "added 10.77.0.2" });
}

} // namespace
