// The packet engines start a worker thread (VRD4: two) with every link they
// open and join it when the link closes, and the packet fuzzers open links
// all the time: every input that breaks the shared link, and every input
// that opens one of its own. Under AddressSanitizer the start and end of a
// thread cost 1.5 ms and more on a virtual machine (a plain build: 0.05 ms),
// several times the cost of an input, so they, not the inputs, set the pace.
//
// Here the threads the fuzzers' code starts and joins are threads kept
// across inputs: pthread_create hands the function to an idle kept thread
// (and starts a new one only when none is idle), pthread_join waits until
// the function has returned and makes its thread idle again, and a thread
// that is detached becomes idle once its function has returned. The engines
// run unchanged; only their threads are reused. Linked with
// -Wl,--wrap=pthread_create,--wrap=pthread_join,--wrap=pthread_detach.
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <vector>

extern "C" int __real_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*entry)(void*),
                                     void* arg);
extern "C" int __real_pthread_join(pthread_t thread, void** result);
extern "C" int __real_pthread_detach(pthread_t thread);

namespace {

struct KeptThread {
  enum State { kIdle, kRunning, kDone };
  pthread_t thread{};
  std::condition_variable changed;
  State state = kRunning;
  void* (*entry)(void*) = nullptr;
  void* arg = nullptr;
  void* result = nullptr;
  bool detached = false;   // nobody joins it: idle again once its function has returned
};

// One lock for the pool and every kept thread's state: taken only around
// hand-overs, never while a function runs.
std::mutex& PoolLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
std::vector<KeptThread*>& Pool() {
  static auto* pool = new std::vector<KeptThread*>;
  return *pool;
}

void* Serve(void* self) {
  auto* kept = static_cast<KeptThread*>(self);
  std::unique_lock<std::mutex> g(PoolLock());
  for (;;) {
    kept->changed.wait(g, [&] { return kept->state == KeptThread::kRunning; });
    void* (*entry)(void*) = kept->entry;
    void* arg = kept->arg;
    g.unlock();
    void* result = entry(arg);
    g.lock();
    kept->result = result;
    kept->state = kept->detached ? KeptThread::kIdle : KeptThread::kDone;
    kept->detached = false;
    kept->changed.notify_all();
  }
}

}  // namespace

extern "C" int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*entry)(void*),
                                     void* arg) {
  std::unique_lock<std::mutex> g(PoolLock());
  for (KeptThread* kept : Pool()) {
    if (kept->state != KeptThread::kIdle) continue;
    kept->entry = entry;
    kept->arg = arg;
    kept->state = KeptThread::kRunning;
    kept->changed.notify_all();
    *thread = kept->thread;
    return 0;
  }
  auto* kept = new KeptThread;
  kept->entry = entry;
  kept->arg = arg;
  // Started without the caller's attributes: a kept thread serves callers
  // that ask for different ones.
  (void)attr;
  const int err = __real_pthread_create(&kept->thread, nullptr, Serve, kept);
  if (err != 0) {
    delete kept;
    return err;
  }
  Pool().push_back(kept);
  *thread = kept->thread;
  return 0;
}

extern "C" int __wrap_pthread_join(pthread_t thread, void** result) {
  std::unique_lock<std::mutex> g(PoolLock());
  for (KeptThread* kept : Pool()) {
    if (kept->state == KeptThread::kIdle || !pthread_equal(kept->thread, thread)) continue;
    kept->changed.wait(g, [&] { return kept->state == KeptThread::kDone; });
    if (result) *result = kept->result;
    kept->state = KeptThread::kIdle;
    return 0;
  }
  g.unlock();
  return __real_pthread_join(thread, result);   // not one of ours
}

extern "C" int __wrap_pthread_detach(pthread_t thread) {
  std::unique_lock<std::mutex> g(PoolLock());
  for (KeptThread* kept : Pool()) {
    if (kept->state == KeptThread::kIdle || !pthread_equal(kept->thread, thread)) continue;
    if (kept->state == KeptThread::kDone)
      kept->state = KeptThread::kIdle;
    else
      kept->detached = true;
    return 0;
  }
  g.unlock();
  return __real_pthread_detach(thread);
}
