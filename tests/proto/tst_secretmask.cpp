#include "proto/secretmask.h"
#include "testutil.h"

#include <QJsonArray>

#include <gtest/gtest.h>

namespace {

struct UrlCase
{
    const char* name;
    const char* url;
    const char* shown;
};
ORV_PRINTS_NAME(UrlCase)

UrlCase masked(const char* name, const char* url, const char* shown)
{
    return { name, url, shown };
}

UrlCase kept(const char* name, const char* url)
{
    return { name, url, url };
}

class UrlTable : public ::testing::TestWithParam<UrlCase>
{ };

TEST_P(UrlTable, PasswordOfTheUserInformationIsHidden)
{
    EXPECT_EQ(secretmask::url(GetParam().url), QString(GetParam().shown));
}

const UrlCase kUrlCases[] = {
    masked("user_and_password", "ftp://user:pw@host/path", "ftp://user:***@host/path"),
    masked("with_port", "http://u:pw@10.0.0.1:8080/up", "http://u:***@10.0.0.1:8080/up"),
    masked("colon_in_password", "http://u:p:q@h", "http://u:***@h"),
    masked("at_in_password", "http://u:p@w@h/x", "http://u:***@h/x"),
    masked("empty_password", "http://u:@h/", "http://u:***@h/"),
    masked("without_scheme", "user:pw@host", "user:***@host"),
    // Unencoded, these end the authority for the URL's parser, which then sees no password.
    masked("hash_in_password", "ftp://u:p#ss@h/", "ftp://u:***@h/"),
    masked("question_mark_in_password", "ftp://u:p?ss@h/", "ftp://u:***@h/"),
    masked("slash_in_password", "ftp://u:p/ss@h/x", "ftp://u:***@h/x"),
    masked("digits_and_slash_in_password", "ftp://u:12/ss@h/x", "ftp://u:***@h/x"),
    masked("newline_in_password", "ftp://u:p\nss@h/", "ftp://u:***@h/"),
    masked("encoded_at_in_password", "ftp://u:p%40ss@h/", "ftp://u:***@h/"),
    kept("user_only", "http://user@host/"),
    kept("no_user", "http://127.0.0.1:9000/upload"),
    kept("at_in_path_without_colon", "http://host/a@c"),
    kept("at_in_query_without_colon", "http://h/up?mail=a@b"),
    // Read either way, these could hold a password, and are masked as if they did.
    masked("at_in_path", "http://host:8080/a:b@c", "http://host:***@c"),
    masked("at_in_query", "http://h?x=a:b@c", "http://h?x=a:***@c"),
    masked("at_in_fragment", "http://h#a:b@c", "http://h#a:***@c"),
    kept("bare_host", "10.0.0.1"),
    kept("empty", ""),
};
INSTANTIATE_TEST_SUITE_P(Urls, UrlTable, ::testing::ValuesIn(kUrlCases),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Masked, HidesSecretSettingsAndUrlPasswordsAtAnyDepth)
{
    const QJsonObject request { { "seq", "1" }, { "url", "ftp://u:hunter2@h/" },
        { "values", QJsonObject { { "AdminPassword", "pw" }, { "url", "http://a:b@c" } } },
        { "list", QJsonArray { QJsonObject { { "url", "http://x:y@z" } } } } };
    const QJsonObject shown = secretmask::masked(request);
    EXPECT_EQ(shown.value("url").toString(), QString("ftp://u:***@h/"));
    EXPECT_EQ(shown.value("seq").toString(), QString("1"));
    EXPECT_EQ(shown.value("values").toObject().value("AdminPassword").toString(), QString("***"));
    EXPECT_EQ(shown.value("values").toObject().value("url").toString(), QString("http://a:***@c"));
    EXPECT_EQ(shown.value("list").toArray().at(0).toObject().value("url").toString(),
        QString("http://x:***@z"));
}

TEST(Payload, ActionRequestsAreShownBySizeOnly)
{
    EXPECT_TRUE(secretmask::carriesSettings("ActionReq"));
    EXPECT_FALSE(secretmask::carriesSettings("ActionRsp"));
    EXPECT_EQ(secretmask::payload("ActionReq", std::string("ftp://u:p@h")), QString("<11 bytes>"));
    EXPECT_EQ(secretmask::payload("ActionRsp", std::string("abc")), QString("abc"));
}

} // namespace
