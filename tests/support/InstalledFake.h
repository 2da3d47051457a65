#pragma once

#include <utility>

// A fake F of the service S, installed for the life of the object; when it goes, whichever way
// the test leaves its scope (a failed check returns early), what was installed before is back.
// The test reaches the fake through -> and *.
template <typename S, typename F> class InstalledFake {
  public:
    template <typename... Args>
    explicit InstalledFake(Args&&... args) : m_fake(std::forward<Args>(args)...) {}

    F* operator->() { return &m_fake; }
    const F* operator->() const { return &m_fake; }
    F& operator*() { return m_fake; }
    const F& operator*() const { return m_fake; }

  private:
    F m_fake;
    typename S::Scope m_installed = S::install(m_fake);
};
