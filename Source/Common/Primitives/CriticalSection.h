// A binary lock with Win32-style names. Not re-entrant, and the holder is not
// recorded: a holder must not enter again, and only the holder leaves.
#pragma once
#include <pthread.h>

// Owned and embedded by the caller.
struct CRITICAL_SECTION {
  pthread_mutex_t mutex;   // guards `locked`
  pthread_cond_t cond;     // threads waiting to enter
  int locked;              // 0 free, 1 held
};
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;

// 0 on success, else the error number of the step that failed (nothing is
// left set up then). The other three are called only on an initialised record.
int InitializeCriticalSection(CRITICAL_SECTION* cs);
void EnterCriticalSection(CRITICAL_SECTION* cs);
void LeaveCriticalSection(CRITICAL_SECTION* cs);
void DeleteCriticalSection(CRITICAL_SECTION* cs);
