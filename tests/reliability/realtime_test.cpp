// The audio thread's rule: while it renders it neither allocates nor frees
// memory nor takes a lock, and the UI thread never takes the lock the audio
// thread renders under (libpulse's mainloop lock). Checked on the real
// player and the window's logic while the tone plays, retunes, changes shape
// and level for a few seconds.
//
// How: this binary replaces operator new/delete and, through the linker's
// --wrap, sees our objects' calls to pa_stream_begin_write/pa_stream_write
// (rendering happens between the two, on the audio thread), to the mainloop
// lock and to the pthread locks. libpulse's own internals are not ours to
// judge and are not seen.
#include "platform/PlayerLevel.h"
#include "platform/fake/FakeControls.h"
#include "platform/pulse/PulseSoundPlayer.h"
#include "ui/TForm1.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include "tests/synth/wav_builder.h"
#include "tests/support/pulse_fixture.h"
#include "tests/support/waiting.h"

namespace {

// Set on the audio thread from begin_write to write: its rendering.
thread_local bool tRendering = false;
// Set on the thread that plays the UI's part.
thread_local bool tUi = false;
// Gates only the start of a render and the UI lock count. The allocation, free and lock counters
// look at tRendering alone, so a render flagged before this goes false is still counted to its
// end.
std::atomic<bool> gWatching{false};

// Atomic because the audio thread adds while the test thread reads. Nothing resets these, so a
// test compares two snapshots instead of absolute values.
struct Counters {
    std::atomic<long> renders{0};
    std::atomic<long> allocations{0}; // while rendering
    std::atomic<long> frees{0};       // while rendering
    std::atomic<long> locks{0};       // while rendering
    std::atomic<long> uiMainloopLocks{0};
};
Counters gCount;

// Counts before allocating, and the atomic add itself neither allocates nor locks, so counting
// cannot recurse or disturb the figures.
void* Allocate(std::size_t size)
{
    if (tRendering)
        gCount.allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which operator new would mistake for exhausted memory and throw.
    return std::malloc(size == 0 ? 1 : size);
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment)
{
    if (tRendering)
        gCount.allocations.fetch_add(1, std::memory_order_relaxed);
    void* p = nullptr;
    // posix_memalign demands a multiple of the pointer size, so with 8-byte pointers a requested
    // alignment of 4 is raised to 8.
    const std::size_t a = std::max(sizeof(void*), std::size_t(alignment));
    return posix_memalign(&p, a, size == 0 ? 1 : size) == 0 ? p : nullptr;
}

// One function serves every delete below, because free accepts memory from malloc and
// posix_memalign alike. Deleting null releases nothing and is not counted.
[[gnu::noinline]] void Release(void* p) noexcept
{
    if (p != nullptr && tRendering)
        gCount.frees.fetch_add(1, std::memory_order_relaxed);
    std::free(p);
}

// Runs before the real call, so an attempt counts even if it then blocks or, for a trylock, fails.
void CountLock()
{
    if (tRendering)
        gCount.locks.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

void* operator new(std::size_t size)
{
    if (void* p = Allocate(size))
        return p;
    throw std::bad_alloc();
}
// Forwards to the single-object form, so an array allocation is counted once and throws in the
// same way.
void* operator new[](std::size_t size) { return operator new(size); }
// The nothrow forms hand a null from Allocate straight to the caller.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment)
{
    if (void* p = AllocateAligned(size, alignment))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) { return operator new(size, alignment); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return AllocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return AllocateAligned(size, alignment);
}
// The whole family is replaced together: what Allocate took from malloc must come back through
// free, whichever form of delete is chosen. Size and alignment are not needed for that.
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }

extern "C" {

// With --wrap the linker resolves each __real_ name to the original function and sends our
// objects' calls to the matching __wrap_ one. The signatures have to match the library's.
int __real_pa_stream_begin_write(pa_stream* s, void** data, size_t* bytes);
int __real_pa_stream_write(pa_stream* s, const void* data, size_t bytes, pa_free_cb_t free_cb,
                           int64_t offset, pa_seek_mode_t seek);
int __real_pa_stream_cancel_write(pa_stream* s);
void __real_pa_threaded_mainloop_lock(pa_threaded_mainloop* m);
int __real_pthread_mutex_lock(pthread_mutex_t* m);
int __real_pthread_mutex_trylock(pthread_mutex_t* m);
int __real_pthread_rwlock_rdlock(pthread_rwlock_t* l);
int __real_pthread_rwlock_wrlock(pthread_rwlock_t* l);
int __real_pthread_spin_lock(pthread_spinlock_t* l);

int __wrap_pa_stream_begin_write(pa_stream* s, void** data, size_t* bytes)
{
    const int result = __real_pa_stream_begin_write(s, data, bytes);
    // Flagged only after the real call has succeeded: on a negative result there is no buffer to
    // render into, and the flag could stay set with no write to clear it.
    if (result >= 0 && gWatching.load(std::memory_order_relaxed)) {
        gCount.renders.fetch_add(1, std::memory_order_relaxed);
        tRendering = true;
    }
    return result;
}

int __wrap_pa_stream_write(pa_stream* s, const void* data, size_t bytes, pa_free_cb_t free_cb,
                           int64_t offset, pa_seek_mode_t seek)
{
    // Cleared before the real call, so work done inside it is not charged to the renderer, and
    // regardless of gWatching, so a render that outlasts the watch still ends here.
    tRendering = false;
    return __real_pa_stream_write(s, data, bytes, free_cb, offset, seek);
}

int __wrap_pa_stream_cancel_write(pa_stream* s)
{
    // A cancelled write ends the render too; otherwise whatever this thread did next would be
    // counted as rendering.
    tRendering = false;
    return __real_pa_stream_cancel_write(s);
}

void __wrap_pa_threaded_mainloop_lock(pa_threaded_mainloop* m)
{
    // The audio thread may pass through here as well; tUi is per thread and keeps its calls out of
    // the count.
    if (tUi && gWatching.load(std::memory_order_relaxed))
        gCount.uiMainloopLocks.fetch_add(1, std::memory_order_relaxed);
    __real_pa_threaded_mainloop_lock(m);
}

int __wrap_pthread_mutex_lock(pthread_mutex_t* m)
{
    CountLock();
    return __real_pthread_mutex_lock(m);
}
int __wrap_pthread_mutex_trylock(pthread_mutex_t* m)
{
    CountLock();
    return __real_pthread_mutex_trylock(m);
}
int __wrap_pthread_rwlock_rdlock(pthread_rwlock_t* l)
{
    CountLock();
    return __real_pthread_rwlock_rdlock(l);
}
int __wrap_pthread_rwlock_wrlock(pthread_rwlock_t* l)
{
    CountLock();
    return __real_pthread_rwlock_wrlock(l);
}
int __wrap_pthread_spin_lock(pthread_spinlock_t* l)
{
    CountLock();
    return __real_pthread_spin_lock(l);
}

} // extern "C"

namespace {

using platform::PulseSoundPlayer;
using tessamor::testing::PulseDaemon;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Snapshot {
    long renders, allocations, frees, locks, uiMainloopLocks;
};

// Values follow the order of Snapshot's members. Each counter is loaded separately, so the set is
// consistent only when no render is under way.
Snapshot Take()
{
    return {gCount.renders.load(), gCount.allocations.load(), gCount.frees.load(),
            gCount.locks.load(), gCount.uiMainloopLocks.load()};
}

// The counters themselves: what they must catch, they catch.
TEST(RealTimeRule, TheObserversSeeAllocationsFreesAndLocksWhileRendering)
{
    const Snapshot before = Take();
    std::mutex mutex;
    // Set by hand, without gWatching. Until it is cleared nothing else may allocate or lock here,
    // since exactly one of each is expected.
    tRendering = true;
    auto* p = new int(7);
    delete p;
    mutex.lock();
    mutex.unlock();
    tRendering = false;
    auto* q = new int(8); // not rendering: not counted
    delete q;
    const Snapshot after = Take();
    EXPECT_EQ(after.allocations - before.allocations, 1);
    EXPECT_EQ(after.frees - before.frees, 1);
    EXPECT_EQ(after.locks - before.locks, 1);
}

TEST(RealTimeRule, AudioThreadNeitherAllocatesNorLocksWhileTheToneChanges)
{
    PulseDaemon daemon;
    ASSERT_TRUE(daemon.Start()) << daemon.Error();
    tUi = true;
    {
        // The inner block destroys the player and the form while the daemon is still running.
        PulseSoundPlayer player;
        platform::PlayerLevel level(player);
        fake::Window window;
        TForm1 form(window, player, level);
        auto& freq = static_cast<fake::TrackBar&>(*form.FreqTrackBar);
        auto& vol = static_cast<fake::TrackBar&>(*form.VolTrackbar);
        window.Show();
        ASSERT_TRUE(tessamor::testing::WaitReady(player, 5s));
        std::this_thread::sleep_for(100ms);

        // The longest loop too, at a rate that keeps all its harmonics
        // below Nyquist: the most the renderer ever sums per frame.
        constexpr int kLongest = int(loopsynth::kMaxLoopFrames);
        loopsynth::test::WavFields longLoop;
        longLoop.samples.clear();
        // Multiplying by 37 scatters neighbouring samples: the first three are -16384, -14016 and
        // -11648.
        for (int i = 0; i < kLongest; ++i)
            longLoop.samples.push_back((i * 37) % kLongest * 64 - 16384);
        longLoop.rate = 40000;
        const loopsynth::test::Bytes longImage = loopsynth::test::MakeWav(longLoop);

        const Snapshot before = Take();
        gWatching.store(true);
        // A fixed seed repeats the same sequence of positions, though how many are used depends on
        // timing.
        std::minstd_rand random(4711);
        const auto until = Clock::now() + 3s;
        for (int i = 0; Clock::now() < until; ++i) {
            // Positions run from 100 to 10000, levels from 0 to 65535.
            freq.UserScroll(100 + int(random() % 9901));
            if (i % 3 == 0)
                vol.UserScroll(int(random() % 65536));
            // Each case comes round every 40 steps. As 3 and 40 share no factor, level changes
            // fall on every one of them within 120 steps.
            switch (i % 40) {
            case 10: form.SawToothBtnClick(form.Button1); break;
            case 20: form.SquareBtnClick(form.Button1); break;
            case 30: form.SineBtnClick(form.Button1); break;
            case 35:
                player.PlayLoop(longImage.data(), longImage.size());
                break;
            default: break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        // Stops new renders from being flagged; one already flagged runs on until its write or
        // cancel.
        gWatching.store(false);
        // Let a render that began while watching finish before reading.
        std::this_thread::sleep_for(50ms);
        const Snapshot after = Take();

        std::printf("[ figures  ] %ld renders watched\n", after.renders - before.renders);
        // Zero counts prove nothing if hardly any render was seen, so a minimum is required first.
        EXPECT_GT(after.renders - before.renders, 50) << "the audio thread was hardly seen";
        EXPECT_EQ(after.allocations - before.allocations, 0) << "allocations while rendering";
        EXPECT_EQ(after.frees - before.frees, 0) << "frees while rendering";
        EXPECT_EQ(after.locks - before.locks, 0) << "locks taken while rendering";
        EXPECT_EQ(after.uiMainloopLocks - before.uiMainloopLocks, 0)
            << "the UI thread took the lock the audio thread renders under";
        window.Close();
    }
    tUi = false;
}

} // namespace
