// Mutexes whose lock rules the compiler checks. A member that a lock guards is declared
// GUARDED_BY(thatMutex), a function that must be called with a lock held REQUIRES(it), one that
// takes the lock itself EXCLUDES(it); clang's -Wthread-safety (a build of its own in `make check`)
// then refuses code that touches guarded state without the lock. Under g++ the annotations are
// empty and these types are plain std::mutex and std::shared_mutex.
//
// Mutex and SharedMutex are used like their standard counterparts; MutexLock holds one for its
// scope and can be handed to a CondVar, which waits on it. Every member may be called from any
// thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define VORN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VORN_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VORN_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VORN_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VORN_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VORN_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) VORN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VORN_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VORN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VORN_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VORN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VORN_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) VORN_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define EXCLUDES(...) VORN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS VORN_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace vorn {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu.lock(); }
  void unlock() RELEASE() { mu.unlock(); }
  bool try_lock() VORN_THREAD_ANNOTATION(try_acquire_capability(true)) { return mu.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mu;
};

class CAPABILITY("shared mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { mu.lock(); }
  void unlock() RELEASE() { mu.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu.unlock_shared(); }

 private:
  std::shared_mutex mu;
};

// Holds a Mutex for its scope (or until Unlock).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : lock(m.mu) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Gives the lock up early, for work that must run without it (a callback, a wait).
  void Unlock() RELEASE() { lock.unlock(); }
  void Lock() ACQUIRE() { lock.lock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock;
};

// Holds a SharedMutex for its scope, exclusively or shared.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& m) ACQUIRE(m) : mu(m) { mu.lock(); }
  ~WriterLock() RELEASE() { mu.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu;
};

class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& m) ACQUIRE_SHARED(m) : mu(m) { mu.lock_shared(); }
  ~ReaderLock() RELEASE() { mu.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu;
};

// A condition variable that waits on a held MutexLock. The analysis treats the lock as held
// throughout a wait, as it is whenever the caller's code runs.
class CondVar {
 public:
  void Wait(MutexLock& l) { cv.wait(l.lock); }
  template <class Pred>
  void Wait(MutexLock& l, Pred pred) {
    cv.wait(l.lock, pred);
  }
  template <class Clock, class Duration>
  std::cv_status WaitUntil(MutexLock& l, std::chrono::time_point<Clock, Duration> deadline) {
    return cv.wait_until(l.lock, deadline);
  }
  template <class Clock, class Duration, class Pred>
  bool WaitUntil(MutexLock& l, std::chrono::time_point<Clock, Duration> deadline, Pred pred) {
    return cv.wait_until(l.lock, deadline, pred);
  }
  template <class Rep, class Period, class Pred>
  bool WaitFor(MutexLock& l, std::chrono::duration<Rep, Period> d, Pred pred) {
    return cv.wait_for(l.lock, d, pred);
  }
  void NotifyOne() { cv.notify_one(); }
  void NotifyAll() { cv.notify_all(); }

 private:
  std::condition_variable cv;
};

}  // namespace vorn
