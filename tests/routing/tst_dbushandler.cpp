/*
 * Tests that DbusHandler takes a trigger only while the EdmEnable setting allows it and only for
 * names it knows. They also check that the call-information trigger is taken but sends nothing: no
 * text to the server and no D-Bus call. They use the Handlers fixture, which starts no phone
 * simulator.
 */
#include "routing/dbushandler.h"

#include "handlerfixture.h"

#include <optional>

namespace {

using namespace handlertest;

// ---- Accepting triggers -------------------------------------------------------------------------

struct EdmEnableCase
{
    const char* name;
    std::optional<QString> value; // no value: the settings service never gave the key
    bool accepted;
};

void PrintTo(const EdmEnableCase& c, std::ostream* os)
{
    *os << c.name;
}

// Only an absent key, empty text, "0", or "false" in either case turns triggers off. Any other
// text, such as "yes", turns them on.
const EdmEnableCase kEdmEnableCases[] = {
    { "absent", std::nullopt, false },
    { "empty", QString(""), false },
    { "zero", QString("0"), false },
    { "false", QString("false"), false },
    { "FALSE", QString("FALSE"), false },
    { "one", QString("1"), true },
    { "true", QString("true"), true },
    { "other_text", QString("yes"), true },
};

class EdmEnableTable : public Handlers, public ::testing::WithParamInterface<EdmEnableCase>
{ };

TEST_P(EdmEnableTable, DecidesWhetherTriggersAreTaken)
{
    const EdmEnableCase& c = GetParam();
    // With no value the key is never written, so canHandle sees a setting the store never
    // received.
    if (c.value)
        setEdmEnable(*c.value);
    EXPECT_EQ(dbus->canHandle(MsgObj(0, "StartReportCallInfo", {}, -1)), c.accepted);
    // Unknown names and server requests are refused whatever EdmEnable holds.
    EXPECT_FALSE(dbus->canHandle(MsgObj(0, "NoSuchTrigger", {}, -1)));
    EXPECT_FALSE(dbus->canHandle(MsgObj(0, "GetSettingsReq", {}, -1)));
}

INSTANTIATE_TEST_SUITE_P(Triggers, EdmEnableTable, ::testing::ValuesIn(kEdmEnableCases),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Handlers, CallInformationTriggerIsTakenAndSendsNothing)
{
    setEdmEnable("true");
    const MsgObj trigger(0, "StartReportCallInfo", { QString(), true }, -1);
    ASSERT_TRUE(dbus->canHandle(trigger));
    QSignalSpy dbusSpy(dbus, &DbusHandler::sendTextMsg);
    QSignalSpy wsSpy(ws, &WSReqHandler::sendTextMsg);
    // Spying on sendDbus shows that the handler makes no call to the phone modules either.
    QSignalSpy dbusCalls(dbus, &MessageHandler::sendDbus);

    dispatch(dbus, trigger);

    EXPECT_EQ(dbusSpy.count(), 0);
    EXPECT_EQ(wsSpy.count(), 0);
    EXPECT_EQ(dbusCalls.count(), 0);
}

} // namespace
