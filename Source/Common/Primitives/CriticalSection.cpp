/*
 * Builds the binary lock from a mutex that guards the `locked` flag and a condition that entrants
 * wait on; the mutex is held only for a moment, never for the whole section.
 */
#include "Primitives/CriticalSection.h"

int InitializeCriticalSection(CRITICAL_SECTION* cs) {
  cs->locked = 0;
  int err = pthread_mutex_init(&cs->mutex, nullptr);
  if (err != 0) return err;
  err = pthread_cond_init(&cs->cond, nullptr);
  if (err != 0) pthread_mutex_destroy(&cs->mutex);
  return err;
}

void EnterCriticalSection(CRITICAL_SECTION* cs) {
  if (pthread_mutex_lock(&cs->mutex) != 0) return;
  while (cs->locked) pthread_cond_wait(&cs->cond, &cs->mutex);
  cs->locked = 1;
  pthread_mutex_unlock(&cs->mutex);
}

void LeaveCriticalSection(CRITICAL_SECTION* cs) {
  if (pthread_mutex_lock(&cs->mutex) != 0) return;
  cs->locked = 0;
  // One entrant is woken, and it checks `locked` again under the mutex before it takes the
  // section.
  pthread_cond_signal(&cs->cond);
  pthread_mutex_unlock(&cs->mutex);
}

void DeleteCriticalSection(CRITICAL_SECTION* cs) {
  if (pthread_cond_destroy(&cs->cond) == 0) pthread_mutex_destroy(&cs->mutex);
}
