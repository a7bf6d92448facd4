/*
 * Hands a key table to the factory's ConfigMgr as soon as the object is constructed. A key that is
 * already registered keeps its first entry.
 */
#include "platform/config/autoinitconfig.h"

#include "platform/core/factory.h"

AutoInitConfig::AutoInitConfig(
    std::initializer_list<std::pair<const std::string, ConfigMgr::Config>> configs)
{
    factory::getInstance<ConfigMgr>()->registerConfig(configs);
}
