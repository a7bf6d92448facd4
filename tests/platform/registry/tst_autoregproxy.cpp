/*
 * Checks that AutoRegProxy's constructor runs each callable it is given, in the given order,
 * before returning.
 */
#include "platform/registry/autoregproxy.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace {

TEST(AutoRegProxy, RunsEveryRegistrationInOrder)
{
    QStringList order;
    AutoRegProxy reg({ [&] { order << "creator"; }, [&] { order << "url"; }, [&] { order << "ws"; },
        [&] { order << "wss"; } });
    EXPECT_EQ(order, (QStringList { "creator", "url", "ws", "wss" }));
}

} // namespace
