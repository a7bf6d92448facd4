#pragma once

#include <cstddef>
#include <map>
#include <string>

// The plugin list: which shared library provides the plugin of a given name.
//
// The list is a text file of lines "name = /path/to/library.so". "#" starts a comment (whole
// line or trailing), blank lines are allowed, white space around name and path is ignored. A line
// without "=", or with an empty name or path, is logged with its line number and skipped; the
// rest of the list still counts. When a name is listed twice the later line wins.
//
// A process-wide singleton (factory::getInstance<PluginHelper>()), used on the main thread only.
// The default argument is the agent's own list, so the singleton is the same whether or not the
// first caller names the path.
class PluginHelper
{
public:
    static constexpr const char* kDefaultListPath
        = "/etc/OrvApplication/module/ExternalProxy/plugins.cfg";

    // `listPath` is a device path; it is resolved under ORV_SYSROOT each time the list is read.
    explicit PluginHelper(const std::string& listPath = kDefaultListPath);

    // Reads the list at `path` (a device path; empty: the list given to the constructor) and
    // replaces the table with it. A list that cannot be read is logged and leaves the table
    // empty; the result tells whether the file was read.
    bool load(const std::string& path);

    // The library path listed for `name`, used as written in the list; empty when not listed.
    std::string pluginPath(const std::string& name) const;
    bool contains(const std::string& name) const;
    std::size_t size() const { return m_plugins.size(); }
    const std::map<std::string, std::string>& plugins() const { return m_plugins; }
    const std::string& listPath() const { return m_listPath; }

private:
    const std::string m_listPath;
    std::map<std::string, std::string> m_plugins;
};
