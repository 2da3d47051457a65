#pragma once

#include <atomic>
#include <memory>

// The one seam for every injected service (clock, language, presenter, desktop, settings,
// secrets, sound server, ...): the instance a test or the application installed,
// else T's own default (T::createDefault()), created on first use and kept until the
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
        static T* const platform = T::createDefault().release();
        return *platform;
    }

    // Installs t (not owned) for the lifetime of the guard, then restores what was installed
    // before; guards nest. This is the only way to install an instance, so nothing stays
    // installed after the object it points at is gone, whichever way its scope is left.
    class Scope final {
      public:
        explicit Scope(T& t) : m_previous(slot().exchange(&t)) {}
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
// `auto installed = T::install(t);` is how the application's start-up and the tests put an
// instance in place for the life of `installed`.
template <typename T> class InstalledService {
  public:
    using Scope = typename Installed<T>::Scope;
    static T& shared() { return Installed<T>::get(); }
    [[nodiscard]] static Scope install(T& t) { return Scope(t); }
};
