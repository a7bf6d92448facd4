#pragma once

#include "platform/registry/plugin.h"

#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <string>

class PluginLibs;

// Loads, starts, stops and unloads plugins by name. A name is looked up first among the
// factories registered in the process, then in the plugin list (PluginHelper, which the caller
// reads again before a batch of loads).
//
// Main thread only. Failures are logged and answered with a null plugin; nothing is thrown.
class PluginManager : public QObject
{
    Q_OBJECT
public:
    using Factory = std::function<std::shared_ptr<Plugin>()>;

    PluginManager() = default;
    // Stops the plugins still loaded before their objects and libraries go.
    ~PluginManager() override;

    // Reads the plugin list once and logs what it offers. Called once from the module's init.
    void init();

    // Offers a plugin linked into the process under `name`; it takes precedence over a list
    // entry of the same name. An empty factory withdraws the offer.
    void registFactory(const std::string& name, Factory factory);

    // Loads and starts the plugin. When it is already loaded the loaded one is returned as it is,
    // unless `force`: then it is stopped, unloaded, loaded again and started again. Null when the
    // name is unknown or the plugin cannot be loaded or started.
    std::shared_ptr<Plugin> loadPlugin(const std::string& name, bool force);
    // Stops and unloads the plugin; a name that is not loaded is ignored.
    void unloadPlugin(const std::string& name);

    std::shared_ptr<Plugin> plugin(const std::string& name) const;
    bool isLoaded(const std::string& name) const { return m_plugins.count(name) != 0; }

private:
    std::shared_ptr<Plugin> create(const std::string& name, std::shared_ptr<PluginLibs>* libs);
    std::shared_ptr<Plugin> createFromFactory(const std::string& name, const Factory& factory);
    std::shared_ptr<Plugin> createFromLibrary(
        const std::string& name, std::shared_ptr<PluginLibs>* libs);
    std::string loadedNameOf(const Plugin* plugin) const;
    void release(std::string name);

    std::map<std::string, std::shared_ptr<Plugin>> m_plugins;
    std::map<std::string, std::shared_ptr<PluginLibs>> m_libs;
    std::map<std::string, Factory> m_factories;
};
