#pragma once

#include <memory>
#include <tuple>
#include <utility>

// Process-wide singletons. getInstance<T>() returns the one T, created on first use (thread-safe)
// and destroyed at exit in reverse order of creation. Arguments, when given, are used only by
// the call that creates the instance.
namespace factory {
namespace detail {

template <class T> struct Instance
{
    static T* get(T* (*make)(void*), void* context)
    {
        static const std::unique_ptr<T> instance(make(context));
        return instance.get();
    }
};

} // namespace detail

template <class T, class... Args> T* getInstance(Args&&... args)
{
    auto packed = std::forward_as_tuple(std::forward<Args>(args)...);
    using Packed = decltype(packed);
    return detail::Instance<T>::get(
        [](void* context) -> T* {
            return std::apply([](auto&&... a) { return new T(std::forward<decltype(a)>(a)...); },
                std::move(*static_cast<Packed*>(context)));
        },
        &packed);
}

} // namespace factory
