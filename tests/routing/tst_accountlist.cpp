// The SIP user agent's account list: account index and status of an account, the reply as the
// handlers read it, and the status table that answers the server's GetAccountRegStatusReq, shown
// through WSReqHandler against the stand-in on a private bus.

#include "routing/accountlist.h"

#include "handlerfixture.h"
#include "platform/core/shutdown.h"

#include <QDBusMessage>
#include <QTest>

namespace {

using handlertest::answerAt;
using handlertest::json;
using handlertest::show;
using testutil::SipAccounts;

// One row of the index table: the test's name, the account key given to indexOf, and the index
// expected back.
struct IndexCase
{
    // Used as the gtest parameter name by the lambda below, so it must contain only letters,
    // digits and underscores.
    const char* name;
    const char* key;
    int index;
};
ORV_PRINTS_NAME(IndexCase)

const IndexCase kIndices[] = {
    { "digit_at_the_end", "account3", 3 },
    // The tracker holds twelve accounts: 10 to 12 are not 0 to 2.
    { "two_digits", "account12", 12 },
    { "ten", "account10", 10 },
    { "leading_zero", "account07", 7 },
    { "nine_digits", "a123456789", 123456789 },
    { "too_many_digits", "a1234567890", 0 },
    { "zero", "sip0", 0 },
    { "no_digit", "IllegalAccount", 0 },
    { "digit_elsewhere", "1account", 0 },
    { "empty_key", "", 0 },
    { "single_digit", "7", 7 },
    { "non_ascii_digit", "account\u0663", 0 },
};

// A parameterised fixture with no state of its own. Each row of kIndices runs as a separate test.
class IndexTable : public ::testing::TestWithParam<IndexCase>
{ };

// indexOf reads the run of ASCII digits at the very end of the key. Up to nine digits are read and
// leading zeros drop out, so "account07" gives 7. A tenth digit, a digit outside ASCII, a digit
// only at the start, or no digit at all gives 0.
TEST_P(IndexTable, IsTheNumberTheKeyEndsWith)
{
    // fromUtf8 makes the non-ASCII row reach indexOf as a single QChar rather than as raw bytes.
    EXPECT_EQ(AccountList::indexOf(QString::fromUtf8(GetParam().key)), GetParam().index);
}

// Each instance is named after its row, for example
// AccountList/IndexTable.IsTheNumberTheKeyEndsWith/two_digits.
INSTANTIATE_TEST_SUITE_P(AccountList, IndexTable, ::testing::ValuesIn(kIndices),
    [](const auto& info) { return std::string(info.param.name); });

// One row of the status table. The text is a QVariant so that one row can leave the field out and
// another can pass the integer 0 instead of text.
struct StatusCase
{
    const char* name;
    QVariant text; // invalid: no "Register status" field
    // The expected codes are 0 for registered, 1 for register fail, 2 for registering and 3 for
    // everything else.
    int status;
};
ORV_PRINTS_NAME(StatusCase)

const StatusCase kStatuses[] = {
    { "registered", "Registered", 0 },
    { "registering", "Registering", 2 },
    { "register_fail", "Register Fail", 1 },
    { "not_registered", "Not registered", 3 },
    { "missing", QVariant(), 3 },
    { "unknown_text", "Unregistering", 3 },
    { "other_case", "REGISTERED", 3 },
    { "trailing_space", "Registered ", 3 },
    { "number", 0, 3 },
};

class StatusTable : public ::testing::TestWithParam<StatusCase>
{ };

// The match is exact. "REGISTERED", a trailing space, an unknown word, a missing field and a
// number all give 3.
TEST_P(StatusTable, MapsTheUserAgentsText)
{
    // The user name keeps the map from being empty, so only the "Register status" field decides
    // the result.
    QVariantMap account { { "Register User Name", "1001" } };
    // An invalid QVariant leaves the field out entirely instead of inserting an empty value.
    if (GetParam().text.isValid())
        account.insert("Register status", GetParam().text);
    EXPECT_EQ(AccountList::statusOf(account), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(AccountList, StatusTable, ::testing::ValuesIn(kStatuses),
    [](const auto& info) { return std::string(info.param.name); });

// Builds a method call and then its reply carrying the given argument. fromReply therefore sees a
// reply as a bus reader would receive it, without going through any bus.
QDBusMessage replyWith(const QVariant& argument)
{
    return QDBusMessage::createMethodCall("com.vantaro.Orvane.orvsipua",
        "/com/vantaro/Orvane/orvsipua", "com.vantaro.Orvane.OrvInterface", "getMultiAccountRegInfo")
        .createReply(argument);
}

// fromReply marks a reply as failed when it is an error, when its argument is not a map of maps,
// or when a key is "IllegalAccount". A failed list still keeps whatever map it was given.
TEST(AccountList, ReplyIsReadOrCountsAsFailed)
{
    const QMapQStringQVariantMap accounts { { "account1",
        { { "Register status", "Registered" } } } };
    const AccountList good = AccountList::fromReply(replyWith(QVariant::fromValue(accounts)));
    EXPECT_FALSE(good.failed());
    EXPECT_EQ(good.accounts(), accounts);

    // One key named "IllegalAccount" marks the whole reply as failed, even though "account1" is
    // still well formed.
    QMapQStringQVariantMap illegal = accounts;
    illegal.insert("IllegalAccount", {});
    const AccountList refused = AccountList::fromReply(replyWith(QVariant::fromValue(illegal)));
    EXPECT_TRUE(refused.failed());
    EXPECT_EQ(refused.accounts(), illegal) << "a failed reply still lists what it listed";

    const AccountList error = AccountList::fromReply(
        QDBusMessage::createError(QDBusError::ServiceUnknown, "no orvsipua"));
    EXPECT_TRUE(error.failed());
    EXPECT_TRUE(error.accounts().isEmpty());

    // A string, an invalid variant and a flat QVariantMap each have the wrong shape, and each
    // yields a failed, empty list.
    for (const QVariant& other : { QVariant("accounts"), QVariant(), QVariant(QVariantMap()) }) {
        const AccountList shape = AccountList::fromReply(replyWith(other));
        EXPECT_TRUE(shape.failed()) << other.typeName();
        EXPECT_TRUE(shape.accounts().isEmpty());
    }
    EXPECT_TRUE(AccountList().failed()) << "nothing asked yet is nothing known";
}

// Negative indices cannot travel as text in the envelope (their varints are no UTF-8), but the
// table keeps them as the map's signed keys allow.
TEST(AccountList, StatusTableKeepsNegativeIndices)
{
    // For indices −1 and 1: account1 is "Registered", so 1 maps to 0. No account has index −1, so
    // it maps to 3. QJsonObject sorts its keys as text, which is why "-1" comes first.
    const AccountList list = AccountList::fromReply(replyWith(QVariant::fromValue(
        QMapQStringQVariantMap { { "account1", { { "Register status", "Registered" } } } })));
    EXPECT_EQ(show(list.statusTable(QJsonArray { -1, 1 })), R"({"-1":3,"1":0})");
}

// ---- GetAccountRegStatusReq through the request handler ---------------------------------------

QVariantMap withStatus(const QVariant& status)
{
    // Every account gets a user and a server, so the accounts differ only in their status. An
    // invalid status leaves the field out.
    QVariantMap account { { "Register User Name", "u" }, { "Register server address", "s" } };
    if (status.isValid())
        account.insert("Register status", status);
    return account;
}

// These keys give indices 1, 2, 4, 5, 6, 7, 0 and 12, and no key gives 3. "Unregistering" and a
// missing status both become 3.
const SipAccounts kAccounts { { "account1", withStatus("Registered") },
    { "account2", withStatus("Register Fail") }, { "account4", withStatus("Not registered") },
    { "account5", withStatus("Registering") }, { "account6", withStatus("Unregistering") },
    { "account7", withStatus(QVariant()) }, { "sip0", withStatus("Registered") },
    { "account12", withStatus("Registering") } };

// queries is how many getMultiAccountRegInfo calls the simulator should record for the request.
struct RequestCase
{
    const char* name;
    QStringList simArgs;
    const char* request;
    const char* answer; // as the server decodes it
    int queries;
};
ORV_PRINTS_NAME(RequestCase)

RequestCase ask(const char* name, const char* request, const char* answer)
{
    // The simulator answers at once, so the row expects a single query.
    return { name, {}, request, answer, 1 };
}

// The simulator is started with simArgs that make its replies fail. Every failing row asks for
// indices 1 and 2 under seq 8.
RequestCase failing(const char* name, const QStringList& simArgs, int queries, const char* answer)
{
    return { name, simArgs, R"({"seq":"8","accountIndex":[1,2]})", answer, queries };
}

// Repeated indices are answered once, with the keys sorted: [2,1,2] gives {"1":0,"2":1}. Without
// accountIndex only seq comes back, and without seq only regStatus does. "sip0" gives index 0.
// With two illegal replies the third query succeeds. If all three fail, every requested index is
// 3.
const RequestCase kRequests[] = {
    ask("registered_and_failed", R"({"seq":"7","accountIndex":[1,2]})",
        R"({"seq":"7","regStatus":{"1":0,"2":1}})"),
    ask("no_account_with_that_index", R"({"seq":"7","accountIndex":[3]})",
        R"({"seq":"7","regStatus":{"3":3}})"),
    ask("two_digit_index", R"({"seq":"7","accountIndex":[12]})",
        R"({"seq":"7","regStatus":{"12":2}})"),
    ask("not_registered_is_no_reg", R"({"seq":"7","accountIndex":[4]})",
        R"({"seq":"7","regStatus":{"4":3}})"),
    ask("registering", R"({"seq":"7","accountIndex":[5]})", R"({"seq":"7","regStatus":{"5":2}})"),
    ask("unknown_text_is_no_reg", R"({"seq":"7","accountIndex":[6]})",
        R"({"seq":"7","regStatus":{"6":3}})"),
    ask("status_missing_stays_no_reg", R"({"seq":"7","accountIndex":[7]})",
        R"({"seq":"7","regStatus":{"7":3}})"),
    ask("index_zero", R"({"seq":"7","accountIndex":[0]})", R"({"seq":"7","regStatus":{"0":0}})"),
    ask("repeated_index_once", R"({"seq":"7","accountIndex":[2,1,2]})",
        R"({"seq":"7","regStatus":{"1":0,"2":1}})"),
    ask("no_indices", R"({"seq":"9"})", R"({"seq":"9"})"),
    ask("no_seq", R"({"accountIndex":[1]})", R"({"regStatus":{"1":0}})"),
    failing(
        "sipua_fails_2", { "--illegal-first", "2" }, 3, R"({"seq":"8","regStatus":{"1":0,"2":1}})"),
    failing("sipua_always_illegal", { "--illegal-first", "1000" }, 3,
        R"({"seq":"8","regStatus":{"1":3,"2":3}})"),
    failing("sipua_always_error", { "--fail", "getMultiAccountRegInfo" }, 3,
        R"({"seq":"8","regStatus":{"1":3,"2":3}})"),
};

// Derives from Reports, so startSim launches the simulator and the settings store loads from it
// before the request runs.
class RequestTable : public handlertest::Reports, public ::testing::WithParamInterface<RequestCase>
{ };

TEST_P(RequestTable, AnswersOneStatusPerRequestedIndex)
{
    const RequestCase& c = GetParam();
    // Empty settings, but startSim still adds EdmEnable=1.
    startSim({}, kAccounts, c.simArgs);
    QSignalSpy spy(ws, &WSReqHandler::sendTextMsg);

    // stderr is captured so that the retry lines the handler logs can be counted.
    testutil::StderrCapture capture;
    const std::string bytes
        = ProtoFactory::SerializeDataToString("GetAccountRegStatusReq", json(c.request));
    // Runs on a reader thread and returns only once the handler has finished, including any pauses
    // between retries.
    dispatch(ws, MsgObj(0, "GetAccountRegStatusReq", { QString::fromStdString(bytes) }, -1));
    const QByteArray log = capture.text();

    EXPECT_EQ(sim->calls("getMultiAccountRegInfo").size(), c.queries);
    // The last query succeeded if fewer than three were made, or if the answer holds a 0 status.
    // For "sipua_fails_2" that gives 3 queries with 2 retry lines. For "sipua_always_illegal" it
    // gives 3 queries with 3 retry lines.
    const bool answeredAtLast = c.queries < 3 || QByteArray(c.answer).contains(":0");
    EXPECT_EQ(log.count("OnMsgGetAccountRegStatusReq sipua reply error, retry"),
        answeredAtLast ? c.queries - 1 : c.queries)
        << log.toStdString();
    // Gaps between successive queries in milliseconds, measured by the simulator. Each pause must
    // be about a second: at least 990 and under 2500.
    for (qint64 gap : sim->spacing("getMultiAccountRegInfo")) {
        EXPECT_GE(gap, 990);
        EXPECT_LT(gap, 2500);
    }
    // However many queries were made, the request gets exactly one answer.
    ASSERT_EQ(spy.count(), 1);
    const handlertest::Answer sent = answerAt(spy, 0);
    EXPECT_EQ(sent.header, "rsp");
    EXPECT_EQ(sent.name, "GetAccountRegStatusRsp");
    // Both sides go through show, so key order and formatting match before comparing.
    EXPECT_EQ(show(sent.payload), show(json(c.answer)));
}

INSTANTIATE_TEST_SUITE_P(AccountRegStatus, RequestTable, ::testing::ValuesIn(kRequests),
    [](const auto& info) { return std::string(info.param.name); });

class Requests : public handlertest::Reports
{ };

// The pause before the next query ends with the agent's stop, and no query follows; the
// request is still answered, with what is known.
TEST_F(Requests, StopOfTheProcessEndsTheRetries)
{
    // --fail makes every query fail, so the handler goes into its pause before retrying.
    startSim({}, kAccounts, { "--fail", "getMultiAccountRegInfo" });
    QSignalSpy spy(ws, &WSReqHandler::sendTextMsg);
    const std::string bytes = ProtoFactory::SerializeDataToString(
        "GetAccountRegStatusReq", { { "seq", "3" }, { "accountIndex", QJsonArray { 1 } } });
    // The dispatch runs on another thread so that this thread can wait for the first query and
    // then request the stop while the handler is pausing.
    std::thread reader([&] {
        dispatch(ws, MsgObj(0, "GetAccountRegStatusReq", { QString::fromStdString(bytes) }, -1));
    });
    // Polls for up to 5000 ms, processing events between checks.
    const bool asked
        = QTest::qWaitFor([&] { return sim->calls("getMultiAccountRegInfo").size() == 1; }, 5000);
    Shutdown::request();
    reader.join();
    // Checked only after join, so the reader thread is joined even if the wait timed out. Leaving
    // it unjoined would end the process when the std::thread is destroyed.
    ASSERT_TRUE(asked);
    EXPECT_EQ(sim->calls("getMultiAccountRegInfo").size(), 1);
    ASSERT_EQ(spy.count(), 1);
    // Nothing could be learned, so index 1 is 3. The keys come out sorted, with regStatus before
    // seq.
    EXPECT_EQ(show(answerAt(spy, 0).payload), R"({"regStatus":{"1":3},"seq":"3"})");
}

// Each request has its own three queries, whatever the one before it used.
TEST_F(Requests, EachRequestHasItsOwnThreeQueries)
{
    // The first four replies are illegal. The first request uses three queries, all illegal, and
    // answers 3. The second request's first query is illegal and its second succeeds, which makes
    // five queries in all.
    startSim({}, kAccounts, { "--illegal-first", "4" });
    QSignalSpy spy(ws, &WSReqHandler::sendTextMsg);
    // Both requests go to the same simulator one after the other, so its count of illegal replies
    // carries from one request into the next.
    for (const char* seq : { "1", "2" }) {
        const std::string bytes = ProtoFactory::SerializeDataToString(
            "GetAccountRegStatusReq", { { "seq", seq }, { "accountIndex", QJsonArray { 1 } } });
        dispatch(ws, MsgObj(0, "GetAccountRegStatusReq", { QString::fromStdString(bytes) }, -1));
    }
    EXPECT_EQ(sim->calls("getMultiAccountRegInfo").size(), 5);
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(show(answerAt(spy, 0).payload), R"({"regStatus":{"1":3},"seq":"1"})");
    EXPECT_EQ(show(answerAt(spy, 1).payload), R"({"regStatus":{"1":0},"seq":"2"})");
}

} // namespace
