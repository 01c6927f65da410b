/* locks.h -- a mutex and its condition variable that Clang's thread-safety
 * analysis can follow.
 *
 * Data guarded by a mutex is declared GUARDED_BY(it); a function that must
 * be called with it held says REQUIRES(it).  Built with clang++
 * -Wthread-safety (the thread-safety preset), a read or a write of such
 * data without the mutex, or a call without it, is an error.  With other
 * compilers (g++, MinGW) the attributes expand to nothing.
 */
#ifndef LUMIVANE_ENGINE_LOCKS_H
#define LUMIVANE_ENGINE_LOCKS_H

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define LV_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define LV_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) LV_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY LV_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) LV_THREAD_ATTRIBUTE(guarded_by(x))
#define REQUIRES(...) LV_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) LV_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) LV_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))

class CAPABILITY("mutex") Mutex {
public:
    void Lock() ACQUIRE() { m_.lock(); }
    void Unlock() RELEASE() { m_.unlock(); }

private:
    friend class CondVar;
    std::mutex m_;
};

/* Holds the mutex for its scope; Unlock and Lock let a caller step out of
 * it for a while (a worker preparing what it claimed). */
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex &m) ACQUIRE(m) : m_(m) { m_.Lock(); }
    ~MutexLock() RELEASE()
    {
        if (held_)
            m_.Unlock();
    }
    void Unlock() RELEASE()
    {
        held_ = false;
        m_.Unlock();
    }
    void Lock() ACQUIRE()
    {
        m_.Lock();
        held_ = true;
    }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

private:
    Mutex &m_;
    bool held_ = true;
};

/* Waits with the mutex held, as std::condition_variable does: the mutex is
 * let go while waiting and held again on return. */
class CondVar {
public:
    void Wait(Mutex &m) REQUIRES(m)
    {
        std::unique_lock<std::mutex> lock(m.m_, std::adopt_lock);
        cv_.wait(lock);
        lock.release();
    }
    /* As Wait, for ms milliseconds at most. */
    void WaitFor(Mutex &m, int ms) REQUIRES(m)
    {
        std::unique_lock<std::mutex> lock(m.m_, std::adopt_lock);
        cv_.wait_for(lock, std::chrono::milliseconds(ms));
        lock.release();
    }
    void NotifyOne() { cv_.notify_one(); }
    void NotifyAll() { cv_.notify_all(); }

private:
    std::condition_variable cv_;
};

#endif
