/* Preload companion of umockdev's preload library (loaded after it).
 *
 * umockdev before 0.19.6 keeps two global mutexes around its wrapped calls.
 * A process that forks while another thread is inside open(), stat() or
 * ioctl() leaves the child with a locked mutex and no owner, and the child
 * hangs in its first wrapped call. The daemon forks per connection, so a
 * child handler here gives the child fresh, unlocked mutexes. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>

static pthread_mutex_t* trapPathLock;
static pthread_mutex_t* ioctlLock;

static void resetInChild(void)
{
    if (trapPathLock)
        pthread_mutex_init(trapPathLock, NULL);
    if (ioctlLock)
        pthread_mutex_init(ioctlLock, NULL);
}

__attribute__((constructor)) static void usbemuForkfixInit(void)
{
    /* Looked up once here: the loader lock is not safe to take in a child. */
    trapPathLock = (pthread_mutex_t*)dlsym(RTLD_DEFAULT, "trap_path_lock");
    ioctlLock = (pthread_mutex_t*)dlsym(RTLD_DEFAULT, "ioctl_lock");
    if (trapPathLock || ioctlLock)
        pthread_atfork(NULL, NULL, resetInChild);
}
