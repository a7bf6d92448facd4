#pragma once

#include <functional>
#include <initializer_list>

// Runs registration functions from a static object, before main().
class AutoRegProxy
{
public:
    AutoRegProxy(const std::initializer_list<std::function<void()>>& registrations);
};
