/*
 * These tests cover TracedMessage. At Debug level it keeps a masked copy of a request, its
 * arguments and its answer. At Info level it keeps none of them. current() returns the innermost
 * TracedMessage still alive on the calling thread. argumentsOf builds the argument list a server
 * request carries: the serialized bytes as text, then a true flag.
 */
#include "routing/tracedmessage.h"

#include "platform/core/orvlogger.h"
#include "proto/protofactory.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using testutil::json;
using testutil::show;

// The request carries a password value, which must show up as "***" and never as itself.
const char kSecretRequest[] = R"({"seq":"1","values":{"AdminPassword":"pw-7","Volume":"5"}})";

QList<QVariant> argumentsOf(const char* type, const char* payload)
{
    const std::string bytes = ProtoFactory::SerializeDataToString(type, json(payload));
    return { QString::fromStdString(bytes), true };
}

TEST(TracedMessage, MasksTheRequestArgumentsAndAnswerWhileTracing)
{
    OrvLogger::logger()->setLevel(OrvLogger::Debug);
    const QList<QVariant> args = argumentsOf("SetSettingsReq", kSecretRequest);
    TracedMessage traced("SetSettingsReq", args, json(kSecretRequest));

    EXPECT_EQ(
        show(traced.request()), R"({"seq":"1","values":{"AdminPassword":"***","Volume":"5"}})");
    // The expected size is the UTF-8 length of the first argument. That same "<N bytes>" text
    // replaces both the payload and the first argument.
    const QString size = QStringLiteral("<%1 bytes>").arg(args.first().toString().toUtf8().size());
    EXPECT_EQ(traced.payload(), size) << "a settings payload by its size only";
    EXPECT_EQ(traced.arguments(), (QList<QVariant> { size, true }));

    traced.setAnswer(json(R"({"seq":"1","userPassword":"pw-8","result":0})"));
    EXPECT_EQ(show(traced.answer()), R"({"result":0,"seq":"1","userPassword":"***"})");
    // Whether the bytes are shown depends on the message name: GetSettingRsp shows only its
    // length, while SetSettingRsp shows the bytes as they are.
    traced.setAnswerBytes("GetSettingRsp", "abc");
    EXPECT_EQ(traced.answerPayload(), QString("<3 bytes>"));
    traced.setAnswerBytes("SetSettingRsp", "abc");
    EXPECT_EQ(traced.answerPayload(), QString("abc"));
}

TEST(TracedMessage, WorksOutNothingWhileTracesAreOff)
{
    // At Info level nothing is recorded, so every accessor below returns empty even though the
    // inputs were given.
    OrvLogger::logger()->setLevel(OrvLogger::Info);
    TracedMessage traced(
        "SetSettingsReq", argumentsOf("SetSettingsReq", kSecretRequest), json(kSecretRequest));
    traced.setAnswer(json(R"({"seq":"1"})"));
    traced.setAnswerBytes("SetSettingRsp", "abc");
    EXPECT_TRUE(traced.request().isEmpty());
    EXPECT_TRUE(traced.payload().isEmpty());
    EXPECT_TRUE(traced.arguments().isEmpty());
    EXPECT_TRUE(traced.answer().isEmpty());
    EXPECT_TRUE(traced.answerPayload().isEmpty());
}

// Handler methods print the request of the message their thread is handling.
TEST(TracedMessage, CurrentIsTheInnermostMessageOfThisThread)
{
    OrvLogger::logger()->setLevel(OrvLogger::Debug);
    // With no TracedMessage alive, current() still returns an object, and its request is empty.
    EXPECT_TRUE(TracedMessage::current().request().isEmpty());
    {
        TracedMessage outer("GetSettingsReq", {}, json(R"({"seq":"outer"})"));
        EXPECT_EQ(&TracedMessage::current(), &outer);
        {
            TracedMessage inner("GetSettingsReq", {}, json(R"({"seq":"inner"})"));
            EXPECT_EQ(TracedMessage::current().request().value("seq"), QJsonValue("inner"));
            // A fresh thread sees no current message even while two are alive here, so current()
            // is tracked per thread.
            std::thread other([] { EXPECT_TRUE(TracedMessage::current().request().isEmpty()); });
            other.join();
        }
        // Once inner is destroyed, current() falls back to outer, which works like a stack.
        EXPECT_EQ(TracedMessage::current().request().value("seq"), QJsonValue("outer"));
    }
    EXPECT_TRUE(TracedMessage::current().request().isEmpty());
}

} // namespace
