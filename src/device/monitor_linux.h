// The USB monitor: a poll thread that looks at the bus every 500 ms, finds the maker's tokens, gives each one
// a monitor slot id and a name in the process's monitor table, and reports arrivals and removals, to the other
// processes through the slot manager's callback and to this process through the environment's device
// callbacks.
//
// The first full pass of each process is serialised against the first passes of every other process by a
// system-wide mutex, so that two processes starting together do not both announce the same tokens.
//
// The monitor table is one per process and is changed by the poll thread, by the notification listener and by
// the start-up replay; one lock of its own guards every access. It is never held while the environment mutex
// is taken, so its order is after the environment mutex.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "share/source/process_mutex.h"

struct NotifyEvent;
struct usb_device;
class QVCSP11Env;
class Thread;

// Entry states of the monitor table (both state words always hold the same value).
constexpr uint32_t kMonitorEntryEmpty = 0x10;
constexpr uint32_t kMonitorEntryPresent = 0x20;

struct MonitorSlotRecord {
    uint32_t slotId = 0;
    uint8_t type = 0;  // 4 for the maker's tokens; 0 in an entry that never held a device
    uint32_t state[2] = {kMonitorEntryEmpty, kMonitorEntryEmpty};
    std::string name;  // "QV SLOT %d" with the slot id
    std::string path;  // empty in an empty entry

    bool IsEmpty() const { return path.empty(); }
};

using MonitorTable = std::map<uint32_t, MonitorSlotRecord>;

class CMonitor {
public:
    // Receives arrivals and removals; a non-zero result after an arrival keeps the device from being set up
    // in this process.
    using EventCallback = int (*)(void* context, const NotifyEvent* event);

    static constexpr uint32_t kMaxSlotId = 255;
    static constexpr uint32_t kPollPeriodUs = 500 * 1000;

    explicit CMonitor(QVCSP11Env* env);
    virtual ~CMonitor();  // empties the monitor table; the mutexes' sets stay in the system
    CMonitor(const CMonitor&) = delete;
    CMonitor& operator=(const CMonitor&) = delete;

    // Callback, monitor mutex, the seeded table and libusb. 0, or 0x5 when the monitor mutex cannot be had.
    int Init(EventCallback callback, void* context);
    int Start();  // 0, or 0x5 when the poll thread cannot be started
    // Ends the poll thread and waits for it, so nothing it uses goes away under it.
    void Stop();
    bool IsPolling() const { return m_running.load() != 0; }

    // Records what another process or the start-up replay reported: 0x11 puts the path in the table under the
    // slot id (or, when that entry holds another device, under an empty entry or a new id), 0x12 empties the
    // entry that holds it.
    static void UpdateSlotTable(const std::string& path, uint32_t code, uint32_t slotId);
    // 0 with a free id; 1 when the table is empty; 5 when every id from 1 to 255 is taken.
    static int AllocFreeSlotId(uint32_t* slotId);
    static MonitorTable GetSlotTable();  // a copy
    // Removes the sets of this process's monitor mutex and of the run-complete mutex.
    void RemoveMutexes();
    // Removes only this process's own monitor mutex: no other process ever opens it.
    void RemoveOwnMutex();

    // 4 when the device is one of the maker's tokens (vendor id and one of the four product ids), else 0.
    static uint8_t DeviceFilter(const struct usb_device* device);
    // Rescans the bus and tells whether a token of the maker has that access path; its type when it has.
    static bool IsTokenOnBus(const std::string& path, uint8_t* type);

    // Writes "tmp" into the marker file when it is a regular file of this process's user (not through a
    // link, never created); true when written.
    static bool WriteStopMarker(const char* path);

    static std::string MonitorMutexName(pid_t pid);
    static std::string RunCompleteMutexName();

    // Forked child: the poll thread, the mutexes and the table are the parent's. Set aside without touching
    // them, so the child starts a monitor of its own.
    void ForgetInherited();

private:
    struct BusDevice {
        std::string path;
        uint8_t type;
    };

    static void* _PollRoutine(void* startBlock);
    static bool _StopCallback(void* monitor, int32_t limitMs);
    // One pass: the bus is rescanned and walked and the table compared with it under the bus-list lock; then
    // every arrival is announced and set up and every removal taken out, and the pass sleeps.
    void _Pass();
    // Rescans and walks libusb's bus list (the caller holds the bus-list lock): false when the rescan failed;
    // the tokens found, in list order.
    static bool _ScanLocked(std::vector<BusDevice>* tokens, const std::atomic<uint8_t>* running);
    // An unknown device takes an empty entry or a new slot id (the caller holds the table lock); false when
    // it is known or no id is free.
    static bool _TakeEntry(MonitorTable& table, const BusDevice& device, NotifyEvent* event);
    void _Arrived(const NotifyEvent& event);
    void _Removed(const NotifyEvent& event);

    std::atomic<uint8_t> m_running;
    std::vector<std::unique_ptr<Thread>> m_threads;
    EventCallback m_callback;
    void* m_context;
    CProcessMutex m_monitorMutex;
    CProcessMutex m_runCompleteMutex;
    QVCSP11Env* m_env;
};
