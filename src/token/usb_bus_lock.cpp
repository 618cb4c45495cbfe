#include "token/usb_bus_lock.h"

#include <pthread.h>

namespace {

std::mutex* g_busList = nullptr;

// A child forked while another thread rescanned would find the lock taken by a thread it does not have: fork
// waits for the lock, and both sides let go of it afterwards.
void LockBeforeFork() { g_busList->lock(); }
void UnlockAfterFork() { g_busList->unlock(); }

}  // namespace

std::mutex& UsbBusListMutex() {
    static std::mutex* mutex = [] {
        g_busList = new std::mutex();  // never destroyed: threads may scan while the library unloads
        pthread_atfork(LockBeforeFork, UnlockAfterFork, UnlockAfterFork);
        return g_busList;
    }();
    return *mutex;
}
