#pragma once

#include "platform/config/configmgr.h"

#include <initializer_list>
#include <string>
#include <utility>

// Registers keys before main(): a static AutoInitConfig object per key table.
class AutoInitConfig
{
public:
    AutoInitConfig(std::initializer_list<std::pair<const std::string, ConfigMgr::Config>> configs);
};
