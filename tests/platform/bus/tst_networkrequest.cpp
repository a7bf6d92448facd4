/*
 * Checks NetWorkRequest sequence numbers and copies, the Http_<server>_<event>_<op> hash name, and
 * the D-Bus signatures of the request, response and nested map types once they are registered.
 */
#include "platform/bus/networkrequest.h"
#include "platform/bus/networkresponse.h"
#include "platform/bus/orvdbus.h"

#include <QDBusMetaType>

#include <gtest/gtest.h>

namespace {

TEST(NetWorkRequest, SequenceNumbersAreDrawnPerRecordAndKeptByCopies)
{
    const NetWorkRequest a(REQ_EVENT_NONE, OP_POST, "x", SERVER_BSFT);
    const NetWorkRequest b(REQ_EVENT_NONE, OP_POST, "x", SERVER_BSFT);
    const NetWorkRequest c(REQ_EVENT_NONE, OP_POST, "x", SERVER_BSFT);
    // Only requires that three fresh records do not all share one sequence number, so a single
    // repeat by chance does not fail the test.
    EXPECT_FALSE(a.getSeq() == b.getSeq() && b.getSeq() == c.getSeq());
    const NetWorkRequest copy(a);
    EXPECT_EQ(copy.getSeq(), a.getSeq());
    EXPECT_EQ(copy.getData(), QString("x"));
    EXPECT_EQ(copy.getServerType(), SERVER_BSFT);
    EXPECT_EQ(copy.getOp(), OP_POST);
}

TEST(NetWorkRequest, HashNamesServerEventAndOperation)
{
    EXPECT_EQ(NetWorkRequest::genHash(SERVER_BSFT, ReqEvent(7), OP_CANCEL), "Http_2_7_6");
    EXPECT_EQ(NetWorkRequest::genHash(SERVER_NONE, REQ_EVENT_NONE, OP_GET), "Http_0_0_0");
}

TEST(NetWorkRequest, MarshalsAsTheSixMemberStructure)
{
    // The types must be registered with QtDBus before typeToSignature can report their signatures.
    registerDBusNetWorkRequest();
    registerDBusNetWorkResponse();
    registerDBusQMapQStringQVariantMap();
    EXPECT_STREQ(QDBusMetaType::typeToSignature(qMetaTypeId<NetWorkRequest>()), "(iiisui)");
    EXPECT_STREQ(QDBusMetaType::typeToSignature(qMetaTypeId<NetWorkResponse>()), "(iiuis)");
    EXPECT_STREQ(
        QDBusMetaType::typeToSignature(qMetaTypeId<QMapQStringQVariantMap>()), "a{sa{sv}}");
}

} // namespace
