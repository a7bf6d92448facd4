/*
 * Keeps the loaded plugins by name and drives their life. create() makes a plugin from a
 * registered factory or, failing that, from the library the plugin list names; loadPlugin() starts
 * and records it; release() takes it out of the table, stops it and drops it. For a library
 * plugin, both the returned pointer's deleter and m_libs hold the PluginLibs, so the library is
 * unloaded only after both let go. Every start() and stop() goes through callPlugin(), which logs
 * an exception and turns it into false.
 */
#include "platform/registry/pluginmanager.h"

#include "platform/core/factory.h"
#include "platform/core/orvlogger.h"
#include "platform/registry/pluginhelper.h"
#include "platform/registry/pluginlibs.h"

#include <exception>

namespace {

QString text(const std::string& s)
{
    return QString::fromStdString(s);
}

// Plugins are foreign code: an exception from one must not unwind through the D-Bus slot or
// event handler that asked for the load.
bool callPlugin(
    const std::string& name, Plugin* plugin, void (Plugin::*operation)(), const char* operationName)
{
    try {
        (plugin->*operation)();
        return true;
    } catch (const std::exception& e) {
        orvError(QStringLiteral("plugin %1: %2 failed: %3")
                     .arg(text(name), QLatin1String(operationName), QString::fromUtf8(e.what())));
    } catch (...) {
        orvError(QStringLiteral("plugin %1: %2 failed with an unknown exception")
                     .arg(text(name), QLatin1String(operationName)));
    }
    return false;
}

} // namespace

PluginManager::~PluginManager()
{
    // release() erases the first entry on each pass, so the loop ends when the table is empty.
    while (!m_plugins.empty())
        release(m_plugins.begin()->first);
}

void PluginManager::init()
{
    PluginHelper* helper = factory::getInstance<PluginHelper>();
    // An empty path reads the helper's own list; a failure is already logged and leaves the table
    // empty, so the result is not checked.
    helper->load(std::string());
    orvInfo(QStringLiteral("plugins: %1 listed in %2, %3 built in")
                .arg(helper->size())
                .arg(text(helper->listPath()))
                .arg(m_factories.size()));
}

void PluginManager::registFactory(const std::string& name, Factory factory)
{
    // Erasing the factory makes later loads of this name fall back to the plugin list.
    if (factory)
        m_factories[name] = std::move(factory);
    else
        m_factories.erase(name);
}

std::shared_ptr<Plugin> PluginManager::loadPlugin(const std::string& name, bool force)
{
    const auto loaded = m_plugins.find(name);
    if (loaded != m_plugins.end()) {
        if (!force) {
            orvDebug(QStringLiteral("plugin %1 is already loaded").arg(text(name)));
            return loaded->second;
        }
        orvInfo(QStringLiteral("plugin %1 is loaded again").arg(text(name)));
        // The old plugin is stopped and its library released before create(), so a library plugin
        // is loaded from its file again.
        release(name);
    }
    std::shared_ptr<PluginLibs> libs;
    std::shared_ptr<Plugin> plugin = create(name, &libs);
    // When start() fails or throws, nothing is recorded and stop() is never called; dropping
    // `plugin` and `libs` on return unloads the library.
    if (!plugin || !callPlugin(name, plugin.get(), &Plugin::start, "start"))
        return nullptr;
    m_plugins[name] = plugin;
    // Only library plugins fill `libs`, so factory plugins have no entry in m_libs.
    if (libs)
        m_libs[name] = std::move(libs);
    orvInfo(QStringLiteral("plugin %1 started").arg(text(name)));
    return plugin;
}

void PluginManager::unloadPlugin(const std::string& name)
{
    if (!isLoaded(name)) {
        orvDebug(QStringLiteral("plugin %1 is not loaded; nothing to unload").arg(text(name)));
        return;
    }
    release(name);
    orvInfo(QStringLiteral("plugin %1 unloaded").arg(text(name)));
}

std::shared_ptr<Plugin> PluginManager::plugin(const std::string& name) const
{
    const auto it = m_plugins.find(name);
    return it == m_plugins.end() ? nullptr : it->second;
}

std::shared_ptr<Plugin> PluginManager::create(
    const std::string& name, std::shared_ptr<PluginLibs>* libs)
{
    const auto factory = m_factories.find(name);
    if (factory != m_factories.end())
        return createFromFactory(name, factory->second);
    return createFromLibrary(name, libs);
}

std::shared_ptr<Plugin> PluginManager::createFromFactory(
    const std::string& name, const Factory& factory)
{
    std::shared_ptr<Plugin> plugin;
    try {
        plugin = factory();
    } catch (const std::exception& e) {
        orvError(QStringLiteral("plugin %1: its factory failed: %2")
                     .arg(text(name), QString::fromUtf8(e.what())));
        return nullptr;
    } catch (...) {
        orvError(QStringLiteral("plugin %1: its factory failed").arg(text(name)));
        return nullptr;
    }
    if (!plugin)
        orvError(QStringLiteral("plugin %1: its factory made no plugin").arg(text(name)));
    return plugin;
}

std::shared_ptr<Plugin> PluginManager::createFromLibrary(
    const std::string& name, std::shared_ptr<PluginLibs>* libs)
{
    const std::string path = factory::getInstance<PluginHelper>()->pluginPath(name);
    if (path.empty()) {
        orvWarning(
            QStringLiteral("plugin %1 is not in the plugin list; not loaded").arg(text(name)));
        return nullptr;
    }
    auto library = std::make_shared<PluginLibs>(text(path));
    Plugin* root = library->load();
    if (!root) {
        orvError(QStringLiteral("plugin %1: cannot load %2: %3")
                     .arg(text(name), text(path), library->errorString()));
        return nullptr;
    }
    // Two names for one library would share one root object: starting it twice and stopping it
    // under one name while the other still counts on it.
    const std::string other = loadedNameOf(root);
    // The same file loaded under a second name gives the root object already in m_plugins.
    // Dropping `library` then only counts the load down, because the other PluginLibs still holds
    // it.
    if (!other.empty()) {
        orvError(QStringLiteral("plugin %1: %2 is already loaded as plugin %3; not loaded again")
                     .arg(text(name), text(path), text(other)));
        return nullptr;
    }
    *libs = library;
    // The object is the library's to delete; the pointer only keeps the library loaded.
    return std::shared_ptr<Plugin>(root, [library](Plugin*) mutable { library.reset(); });
}

std::string PluginManager::loadedNameOf(const Plugin* plugin) const
{
    for (const auto& loaded : m_plugins) {
        if (loaded.second.get() == plugin)
            return loaded.first;
    }
    return std::string();
}

void PluginManager::release(std::string name)
{
    // Out of the table before stop(), so a plugin that asks for its own unload finds nothing.
    const auto it = m_plugins.find(name);
    // Precondition: `name` is in m_plugins, and every caller here checks this first. `name` is
    // taken by copy because the destructor passes a key that this erase destroys.
    std::shared_ptr<Plugin> plugin = std::move(it->second);
    m_plugins.erase(it);
    callPlugin(name, plugin.get(), &Plugin::stop, "stop");
    // Dropping this pointer runs the deleter, which releases its copy of the PluginLibs. Erasing
    // m_libs then drops the last copy, so the library is unloaded only after stop() has returned.
    plugin.reset();
    m_libs.erase(name);
}
