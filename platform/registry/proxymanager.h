#pragma once

#include "platform/registry/proxy.h"

#include <QMap>
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <utility>

// The connection registry. For each device it holds how to build the URL, which proxy type
// accepts a URL, how to create the proxy, and the proxy while one exists.
//
// Registration happens before main(); createProxy() and the settings slot run on the main thread.
// Proxies are released when the application's event loop ends, while the services they use
// still exist (the registry itself is created before main() and outlives them).
class ProxyManager : public QObject
{
    Q_OBJECT
public:
    using Creator = std::function<std::shared_ptr<Proxy>(QString url, ProxyType type)>;
    using UrlFunc = std::function<QString()>;
    using Validator = std::function<bool(QString url)>;

    void registCreator(ProxyDevice device, Creator creator);
    void registUrlFunc(ProxyDevice device, UrlFunc urlFunc);
    void registValidator(ProxyDevice device, ProxyType type, Validator validator);

    // The device's proxy while one exists. Otherwise the URL comes from the URL builder (unless
    // `url` is given), the validators of type 1 then type 0 are asked, and the first type that
    // accepts the URL is created. No type accepts it: null.
    std::shared_ptr<Proxy> createProxy(ProxyDevice device, QString url);
    std::shared_ptr<Proxy> proxy(ProxyDevice device) const;
    void releaseProxy(ProxyDevice device);

public slots:
    // Follows changes of the connection settings: releases the proxy when no type accepts the
    // new URL, otherwise connects the existing proxy to it or creates and connects a new one.
    void onSettingsChanged(const QMap<QString, QString>& changed);

private:
    struct Entry
    {
        Creator creator;
        UrlFunc urlFunc;
        std::map<ProxyType, Validator> validators;
        std::shared_ptr<Proxy> proxy;
    };

    bool acceptedType(const Entry& entry, const QString& url, ProxyType* type) const;
    std::shared_ptr<Proxy> create(Entry& entry, const QString& url, ProxyType type);
    void releaseAll();

    std::map<ProxyDevice, Entry> m_devices;
    bool m_releaseOnQuit = false;
};
