/*
 * Tests MsgHanderMgr dispatch. Handlers derived from MessageHandler are known to the manager while
 * they exist. handle gives each message to the first handler, in creation order, whose canHandle
 * accepts it, and a message nobody accepts is dropped. Destroying a handler removes it from the
 * manager.
 */
#include "platform/core/factory.h"
#include "platform/messaging/messagehandler.h"
#include "platform/messaging/msghandermgr.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// Accepts the names it is given and records what it was handed.
class RecordingHandler : public MessageHandler
{
public:
    // Only the MessageHandler base constructor is called, and the test relies on construction
    // alone to list the handler in modules.
    RecordingHandler(const std::string& module, std::set<std::string> names)
        : MessageHandler(module)
        , m_names(std::move(names))
    { }
    bool canHandle(const MsgObj& msg) override { return m_names.count(msg.name) != 0; }
    void invokeMethod(MsgObj&& msg) override { handled.push_back(std::move(msg)); }

    std::vector<MsgObj> handled;

private:
    std::set<std::string> m_names;
};

TEST(MsgHanderMgr, GivesEachMessageToTheFirstAcceptingModuleInCreationOrder)
{
    MsgHanderMgr* manager = factory::getInstance<MsgHanderMgr>();
    manager->init();
    RecordingHandler first("first", { "A", "B" });
    RecordingHandler second("second", { "B", "C" });

    // Both handlers accept "B", and only first, made earlier, receives it.
    manager->handle(MsgObj(0, "B", { 1 }, -1));
    manager->handle(MsgObj(0, "C", { 2 }, -1));
    manager->handle(MsgObj(0, "nobody", {}, -1));

    ASSERT_EQ(first.handled.size(), 1u);
    EXPECT_EQ(first.handled[0].name, "B");
    EXPECT_EQ(first.handled[0].args, QList<QVariant> { 1 });
    ASSERT_EQ(second.handled.size(), 1u);
    EXPECT_EQ(second.handled[0].name, "C");
}

TEST(MsgHanderMgr, DestroyedModuleIsNoLongerAsked)
{
    MsgHanderMgr* manager = factory::getInstance<MsgHanderMgr>();
    RecordingHandler keeper("keeper", { "A" });
    {
        RecordingHandler shortLived("short", { "A" });
        // The two are keeper and shortLived. The handlers of the previous test were destroyed at
        // its end, so they are no longer counted.
        ASSERT_EQ(manager->modules().size(), 2u);
    }
    manager->handle(MsgObj(0, "A", {}, -1));
    EXPECT_EQ(keeper.handled.size(), 1u);
    EXPECT_EQ(manager->modules().size(), 1u);
}

} // namespace
