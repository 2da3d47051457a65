#pragma once

#include <atomic>
#include <cstddef>

// Decides, while a recording runs, whether the meeting app's own sound can stand for the
// meeting: it cannot once other playback has sounded for a sustained stretch while the app's
// streams stayed silent: 10 s when no stream of the app was captured at all (its sound comes
// from a helper process, or a sandbox hides which process it is), 30 s when its streams were
// there but silent (longer than a pause in the conversation, which keeps a stream open). The
// stretch starts over whenever the app is heard. The decision holds for the rest of the
// recording: the recording then keeps all computer sound.
//
// Threading: feed() on the capture thread only; fellBack() and everMatched() from any thread.
class AppSoundWatch final {
  public:
    static constexpr double unmatchedSeconds = 10;
    static constexpr double silentSeconds = 30;
    // Peaks below this count as silence (-66 dB); other playback counts from -46 dB.
    static constexpr float heard = 0.0005f;
    static constexpr float sounding = 0.005f;

    explicit AppSoundWatch(int rate) : m_rate(rate > 0 ? rate : 48000) {}

    // One buffer: the peaks of the full mix and of the app's own sound over the same frames,
    // and whether a stream of the app was captured then.
    void feed(float allPeak, float appPeak, bool matched, std::size_t frames) {
        if (matched) m_everMatched.store(true, std::memory_order_relaxed);
        if (m_fellBack.load(std::memory_order_relaxed)) return;
        if (appPeak >= heard) {
            m_stretch = 0;
            m_stretchMatched = false;
            return;
        }
        if (allPeak < sounding) return; // nothing plays: neither a reason nor a proof
        m_stretch += frames;
        m_stretchMatched = m_stretchMatched || matched;
        const double limit = m_stretchMatched ? silentSeconds : unmatchedSeconds;
        if (double(m_stretch) >= limit * m_rate) m_fellBack.store(true);
    }

    bool fellBack() const { return m_fellBack.load(); }
    bool everMatched() const { return m_everMatched.load(); }

  private:
    const int m_rate;
    std::size_t m_stretch = 0; // frames of the current stretch
    bool m_stretchMatched = false;
    std::atomic<bool> m_fellBack{false};
    std::atomic<bool> m_everMatched{false};
};
