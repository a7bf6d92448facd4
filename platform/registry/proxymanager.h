#pragma once

#include "platform/registry/proxy.h"

#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <utility>

// The connection registry. For each device it holds how to build the URL, which proxy type
// accepts a URL, how to create the proxy, and the proxy while one exists.
//
// Registration happens before main(); createProxy(), the settings slot and releaseAll() run on the
// main thread. The module releases the proxies from its stop path, while the services they use
// still exist: the registry itself is created before main() and outlives them.
class ProxyManager : public QObject
{
    Q_OBJECT
public:
    using Creator = std::function<std::shared_ptr<Proxy>(QString url, ProxyType type)>;
    using UrlFunc = std::function<QString()>;
    using Validator = std::function<bool(QString url)>;

    void registCreator(ProxyDevice device, Creator creator);
    // `keys` are the settings the URL and the validators depend on; a change of one of them makes
    // the registry look at the device's connection again (onSettingsChanged).
    void registUrlFunc(ProxyDevice device, UrlFunc urlFunc, QStringList keys);
    void registValidator(ProxyDevice device, ProxyType type, Validator validator);

    // The device's proxy while one exists. Otherwise the URL comes from the URL builder (unless
    // `url` is given), the validators of type 1 then type 0 are asked, and the first type that
    // accepts the URL is created. No type accepts it: null.
    std::shared_ptr<Proxy> createProxy(ProxyDevice device, QString url);
    std::shared_ptr<Proxy> proxy(ProxyDevice device) const;
    void releaseProxy(ProxyDevice device);
    void releaseAll();

public slots:
    // Follows changes of the settings a device's URL builder watches: releases the proxy when no
    // type accepts the new URL, otherwise connects the existing proxy to it or creates and
    // connects a new one.
    void onSettingsChanged(const QMap<QString, QString>& changed);

private:
    struct Entry
    {
        Creator creator;
        UrlFunc urlFunc;
        QStringList keys;
        std::map<ProxyType, Validator> validators;
        std::shared_ptr<Proxy> proxy;
    };

    bool acceptedType(const Entry& entry, const QString& url, ProxyType* type) const;
    void follow(ProxyDevice device, Entry& entry);

    std::map<ProxyDevice, Entry> m_devices;
};
