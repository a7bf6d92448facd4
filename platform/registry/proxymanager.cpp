/*
 * Holds one Entry per device, created by whichever registration first names the device, and
 * builds, reconnects or drops that device's proxy. createProxy() and follow() both choose the type
 * through acceptedType(). Only follow() also connects, and it is reached from onSettingsChanged()
 * when a watched key changes.
 */
#include "platform/registry/proxymanager.h"

#include "platform/core/logexcerpt.h"
#include "platform/core/orvlogger.h"

namespace {

bool touchesAny(const QMap<QString, QString>& changed, const QStringList& keys)
{
    // A device with no watched keys is never followed.
    for (const QString& key : keys) {
        if (changed.contains(key))
            return true;
    }
    return false;
}

} // namespace

void ProxyManager::registCreator(ProxyDevice device, Creator creator)
{
    m_devices[device].creator = std::move(creator);
}

void ProxyManager::registUrlFunc(ProxyDevice device, UrlFunc urlFunc, QStringList keys)
{
    Entry& entry = m_devices[device];
    entry.urlFunc = std::move(urlFunc);
    entry.keys = std::move(keys);
}

void ProxyManager::registValidator(ProxyDevice device, ProxyType type, Validator validator)
{
    m_devices[device].validators[type] = std::move(validator);
}

bool ProxyManager::acceptedType(const Entry& entry, const QString& url, ProxyType* type) const
{
    // WSS is asked first, so a URL that both validators accept gets PROXY_WSS; an empty validator
    // counts as a refusal.
    for (ProxyType candidate : { PROXY_WSS, PROXY_WS }) {
        const auto it = entry.validators.find(candidate);
        if (it != entry.validators.end() && it->second && it->second(url)) {
            *type = candidate;
            return true;
        }
    }
    return false;
}

std::shared_ptr<Proxy> ProxyManager::createProxy(ProxyDevice device, QString url)
{
    const auto it = m_devices.find(device);
    if (it == m_devices.end())
        return nullptr;
    Entry& entry = it->second;
    // An existing proxy is returned unchanged and `url` is ignored.
    if (entry.proxy)
        return entry.proxy;
    if (url.isEmpty() && entry.urlFunc)
        url = entry.urlFunc();
    ProxyType type = PROXY_WS;
    // No creator or no accepting type gives null. So does a creator that returns null, and a later
    // call then tries again.
    if (!entry.creator || !acceptedType(entry, url, &type))
        return nullptr;
    entry.proxy = entry.creator(url, type);
    return entry.proxy;
}

void ProxyManager::releaseAll()
{
    // releaseProxy() only clears the proxy and erases nothing, so this iteration stays valid and
    // the registrations remain.
    for (auto& device : m_devices)
        releaseProxy(device.first);
}

std::shared_ptr<Proxy> ProxyManager::proxy(ProxyDevice device) const
{
    const auto it = m_devices.find(device);
    return it == m_devices.end() ? nullptr : it->second.proxy;
}

void ProxyManager::releaseProxy(ProxyDevice device)
{
    const auto it = m_devices.find(device);
    if (it == m_devices.end())
        return;
    // Moved out first: the proxy's destructor may reach back into the registry.
    std::shared_ptr<Proxy> released = std::move(it->second.proxy);
    // The entry already holds null while the destructor runs, and the entry keeps its
    // registrations.
    released.reset();
}

void ProxyManager::onSettingsChanged(const QMap<QString, QString>& changed)
{
    for (auto& device : m_devices) {
        if (touchesAny(changed, device.second.keys))
            follow(device.first, device.second);
    }
}

void ProxyManager::follow(ProxyDevice device, Entry& entry)
{
    // Without a URL builder, the validators judge an empty URL.
    const QString url = entry.urlFunc ? entry.urlFunc() : QString();
    ProxyType type = PROXY_WS;
    if (!acceptedType(entry, url, &type)) {
        if (entry.proxy)
            orvInfo(QStringLiteral("connection settings refuse %1; closing the connection")
                        .arg(orv::excerpt(url)));
        releaseProxy(device);
    } else if (entry.proxy) {
        entry.proxy->connectToServer(url);
    } else if (entry.creator) {
        entry.proxy = entry.creator(url, type);
        // The new proxy is connected with an empty URL, which keeps the one it was created with.
        if (entry.proxy)
            entry.proxy->connectToServer(QString());
    }
}
