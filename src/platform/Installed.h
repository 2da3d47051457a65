#pragma once

#include <atomic>
#include <memory>

// The instance of a platform service in use: one a test installed, else the platform's own
// (T::createPlatformDefault()), created on first use and kept until the process ends.
// Tests install and remove theirs on the main thread while nothing else uses the service.
template <typename T>
class Installed final {
public:
    static T& get() {
        if (T* t = slot().load())
            return *t;
        static const std::unique_ptr<T> platform = T::createPlatformDefault();
        return *platform;
    }
    // Not owned; nullptr returns to the platform's own.
    static void set(T* t) { slot() = t; }

private:
    static std::atomic<T*>& slot() {
        static std::atomic<T*> installed{nullptr};
        return installed;
    }
};
