#pragma once

#include <atomic>
#include <memory>

// The one seam for every injected service (clock, language, presenter, desktop, settings,
// secrets, sound server, network, ...): the instance a test or the application installed,
// else T's own default (T::createPlatformDefault()), created on first use and kept until the
// process ends.
//
// Threading: get() may be called from any thread. Install and remove instances on the main
// thread while nothing else uses the service (at start-up, or in a test's set-up).
template <typename T> class Installed final {
  public:
    static T& get() {
        if (T* t = slot().load()) return *t;
        // Never destroyed: services outlive every user, including static destructors and
        // threads still winding down at exit.
        static T* const platform = T::createPlatformDefault().release();
        return *platform;
    }
    // Not owned; nullptr returns to the default.
    static void set(T* t) { slot() = t; }

    // Installs t for the lifetime of the guard, then restores what was installed before.
    class Scope final {
      public:
        explicit Scope(T* t) : m_previous(slot().exchange(t)) {}
        ~Scope() { slot() = m_previous; }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        T* m_previous;
    };

  private:
    static std::atomic<T*>& slot() {
        static std::atomic<T*> installed{nullptr};
        return installed;
    }
};

// The accessors every injectable service offers: `T::shared()` is what code calls, and
// `T::setShared(t)` is what the application's start-up and the tests install.
template <typename T> class InstalledService {
  public:
    static T& shared() { return Installed<T>::get(); }
    // Not owned; nullptr returns to the default.
    static void setShared(T* t) { Installed<T>::set(t); }
};
