/*
 * Checks that the request handler accepts a hash name made by genHash and three cancel names, that
 * the response handler refuses those same names, and that other names are refused.
 */
#include "platform/messaging/httpreqhandler.h"

#include "platform/bus/networkrequest.h"
#include "platform/messaging/httprsphandler.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HttpHandlers, RequestHandlerTakesHashNamesAndCancelsOnly)
{
    HttpReqHandler requests;
    HttpRspHandler responses;
    const std::string accepted[] = { NetWorkRequest::genHash(SERVER_BSFT, REQ_EVENT_NONE, OP_POST),
        "MetaCancel", "BsftCancel", "RbhCancel" };
    for (const std::string& name : accepted) {
        EXPECT_TRUE(requests.canHandle(MsgObj(0, name, {}, -1))) << name;
        EXPECT_FALSE(responses.canHandle(MsgObj(0, name, {}, -1))) << name;
    }
    // Empty or incomplete "Http_" names, a plain request name and an unlisted cancel name must all
    // be refused.
    for (const char* name : { "", "Http_", "Http_1_2", "GetSettingsReq", "OtherCancel" })
        EXPECT_FALSE(requests.canHandle(MsgObj(0, name, {}, -1))) << name;
}

} // namespace
