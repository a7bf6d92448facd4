#include "platform/registry/proxymanager.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// Records how the registry drives it.
class TestProxy : public Proxy
{
public:
    TestProxy(const QString& url, ProxyType type, int* alive)
        : Proxy(url)
        , type(type)
        , m_alive(alive)
    {
        ++*m_alive;
    }
    ~TestProxy() override { --*m_alive; }

    void connectToServer(QString url) override
    {
        if (!url.isEmpty())
            m_url = url;
        connects << url;
    }
    QString generateUrl() override { return m_url; }
    void initSslConfig(QString, QString, QString) override { }
    void onSettingsChanged(QMap<QString, QString>) override { }

    ProxyType type;
    QStringList connects;

private:
    int* m_alive;
};

// A registry wired like the agent's: URL builder and validators read plain variables here.
class Registry : public ::testing::Test
{
protected:
    void SetUp() override
    {
        registry.registCreator(PROXY_DEVICE_EDM, [this](QString url, ProxyType type) {
            ++created;
            return std::make_shared<TestProxy>(url, type, &alive);
        });
        registry.registUrlFunc(
            PROXY_DEVICE_EDM, [this] { return url; }, { "ServerOn", "SecureOn", "ServerAddress" });
        registry.registValidator(PROXY_DEVICE_EDM, PROXY_WS,
            [this](QString u) { return wsOn && u.startsWith("ws://"); });
        registry.registValidator(PROXY_DEVICE_EDM, PROXY_WSS,
            [this](QString u) { return wssOn && u.startsWith("wss://"); });
    }

    TestProxy* current() const
    {
        return static_cast<TestProxy*>(registry.proxy(PROXY_DEVICE_EDM).get());
    }

    ProxyManager registry;
    QString url = "ws://127.0.0.1:8080/websocket";
    bool wsOn = true;
    bool wssOn = true;
    int created = 0;
    int alive = 0;
};

TEST_F(Registry, CreatesOnceAndReturnsTheSameProxy)
{
    auto first = registry.createProxy(PROXY_DEVICE_EDM, "");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->url(), url);
    EXPECT_EQ(static_cast<TestProxy*>(first.get())->type, PROXY_WS);
    first.reset();
    auto second = registry.createProxy(PROXY_DEVICE_EDM, "");
    EXPECT_EQ(second.get(), current());
    EXPECT_EQ(created, 1);
    EXPECT_EQ(alive, 1) << "the registry keeps the proxy alive";
}

TEST_F(Registry, TriesTheSecureTypeFirst)
{
    url = "wss://127.0.0.1/websocket";
    auto proxy = registry.createProxy(PROXY_DEVICE_EDM, "");
    ASSERT_TRUE(proxy);
    EXPECT_EQ(static_cast<TestProxy*>(proxy.get())->type, PROXY_WSS);
}

TEST_F(Registry, RefusesWhenNoValidatorAccepts)
{
    wsOn = false;
    EXPECT_FALSE(registry.createProxy(PROXY_DEVICE_EDM, ""));
    url = "ftp://127.0.0.1";
    wsOn = true;
    EXPECT_FALSE(registry.createProxy(PROXY_DEVICE_EDM, ""));
    EXPECT_FALSE(registry.createProxy(ProxyDevice(7), ""));
    EXPECT_EQ(created, 0);
}

TEST_F(Registry, FollowsConnectionSettingsChanges)
{
    // No proxy yet: a change that makes a URL acceptable creates and connects one.
    wsOn = false;
    registry.onSettingsChanged({ { "ServerOn", "1" } });
    EXPECT_EQ(created, 0);
    wsOn = true;
    registry.onSettingsChanged({ { "SecureOn", "1" } });
    ASSERT_TRUE(current());
    EXPECT_EQ(current()->connects, QStringList { "" });

    // Keys the device did not register are ignored; a new address goes to the existing proxy.
    url = "ws://127.0.0.2:8080/websocket";
    registry.onSettingsChanged({ { "SIPGroup1Enable", "1" }, { "EdmServerAddress", "x" } });
    EXPECT_EQ(current()->connects.size(), 1);
    registry.onSettingsChanged({ { "ServerAddress", "127.0.0.2" } });
    EXPECT_EQ(current()->connects.last(), url);
    EXPECT_EQ(created, 1);

    // Nothing accepts the URL any more: the proxy is released and destroyed.
    wsOn = false;
    registry.onSettingsChanged({ { "ServerOn", "0" } });
    EXPECT_FALSE(current());
    EXPECT_EQ(alive, 0);
}

// The module's stop path lets the proxies go, while what they use still exists; the end of the
// event loop by itself releases nothing.
TEST_F(Registry, ReleasesTheProxiesWhenAskedNotWhenTheEventLoopEnds)
{
    ASSERT_TRUE(registry.createProxy(PROXY_DEVICE_EDM, ""));
    EXPECT_EQ(alive, 1);
    QTimer::singleShot(0, [] { QCoreApplication::quit(); });
    QCoreApplication::exec();
    EXPECT_EQ(alive, 1);
    registry.releaseAll();
    EXPECT_EQ(alive, 0);
    EXPECT_FALSE(current());
    registry.releaseAll();
    EXPECT_EQ(alive, 0);
}

} // namespace
