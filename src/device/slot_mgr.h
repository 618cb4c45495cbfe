// The slot manager owns this process's device objects (one per device number), its end of the notification
// channel to the other processes and its USB monitor. It starts the channel, replays the devices that other
// processes already hold when this process starts, and finds the device object or the slot that serves a
// device number or a slot id.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/monitor_linux.h"
#include "device/qvdev.h"
#include "pkcs11.h"
#include "share/source/process_mutex.h"
#include "share/source/thread_mutex.h"

class CDummySlot;
class CProcessNotify;
class CSlot;
class QVCSP11Env;

// A device event or announcement as it travels between processes. On the wire a message is the code and the
// body length (u32 each, little-endian) followed by the body: id, code, value, extra (u32 each, little-endian),
// then text1 and text2, each with a zero byte after it. A message is at most 2048 bytes.
struct NotifyEvent {
    static constexpr uint32_t kMaxMessage = 2048;
    static constexpr uint32_t kHeaderSize = 8;
    static constexpr uint32_t kFixedBody = 16;

    uint32_t id = 0;
    uint32_t code = 0;
    uint32_t value = 0;
    uint32_t extra = 0;
    std::string text1;
    std::string text2;

    // Writes the body when out is not null; the body length either way.
    uint32_t Serialize(uint8_t* out) const;
    // The whole message: the header code (the body's own code when sent by this library), the body length
    // and the body. Longer than kMaxMessage when the texts do not fit.
    std::vector<uint8_t> ToMessage(uint32_t headerCode) const;
    // Reads a body of n bytes; false, leaving the event as it was, unless both texts end inside it.
    bool Parse(const uint8_t* body, uint32_t n);
};

class CSlotManager {
public:
    using SlotMap = std::map<int, CDummySlot*>;

    explicit CSlotManager(QVCSP11Env* env);
    virtual ~CSlotManager();
    CSlotManager(const CSlotManager&) = delete;
    CSlotManager& operator=(const CSlotManager&) = delete;

    // The global mutex and the channel are named from the product's name base.
    static std::string GlobalMutexName();
    static std::string ChannelName();

    CK_RV StartMonitor();
    void StopMonitor();
    CK_RV OnInitialize();  // the step inside the process registration: 0
    // Global mutex, channel, listener and the replay of the devices other processes hold. 0, or 0x5.
    CK_RV Initialize();
    void SyncFromSharedDevices();
    // Brings a device record into use in this process (the caller holds the environment mutex): the device
    // object set up, entered under its number, the record marked present. Null when the set-up fails.
    CDummySlot* _OnTokenInsert(QVDev* aDev, QV_BYTE* state);
    // The monitor's callback: announces the event to the other processes at once. 0.
    static int OnMonitorEvent(void* context, const NotifyEvent* event);
    // A message of another process (length: the whole payload received). Arrival and removal are hints: they
    // are acted on only when this process's own view of the bus agrees. 1 when a message was handled, else 0.
    static int _NotifyCallback(void* pArg, const uint8_t* message, uint32_t length);
    void SendMessage(uint32_t id, uint32_t code, uint32_t value, const std::string& text1, const std::string& text2,
                     uint32_t extra);

    CDummySlot* GetDummySlot(int number) const;
    // The slot that serves a slot id: the selected application's slot for its id, the default slot for the
    // device's base id; null otherwise.
    CSlot* FindSlot(CK_SLOT_ID slotId) const;
    int IsDummySlotRegistered(const CDummySlot* device) const;
    int DestroyAllDevices();
    int RemoveDummySlotsByName(const char* name);
    CDummySlot* FindDummySlotByName(const char* name) const;
    SlotMap GetDummySlots(bool presentAndRecognizedOnly) const;
    // Enters a device object under its device number, which must be free; DestroyAllDevices deletes it.
    bool AdoptDummySlot(CDummySlot* device);

    // From now on messages change nothing in this process: its devices and shared objects are being taken
    // down. Returns once no message is being handled; the caller must not hold the environment mutex.
    void StopHandlingMessages();

    CProcessMutex* GetGlobalMutex() { return &m_globalMutex; }
    CMonitor* GetMonitor() { return &m_monitor; }
    CProcessNotify* GetChannel() const { return m_notify.get(); }
    bool IsAlone() const { return m_alone != 0; }

    // Forked child: the device objects, the channel and its listener are the parent's. They are set aside
    // without being closed (their handles and pipe are the parent's) and a fresh channel takes their place.
    void ForgetInherited();

private:
    // By device number (index 0 unused). Entries are only added while the process runs and are read by
    // threads that hold no lock (objects finding their slot), so each is one atomic word.
    std::atomic<CDummySlot*> m_slots[qvdev::kDeviceRecords + 1];
    uint8_t m_alone;
    std::unique_ptr<CProcessNotify> m_notify;
    CProcessMutex m_globalMutex;
    CMonitor m_monitor;
    ThreadMutex m_threadMutex;  // held by no operation
    // Held while a message is handled: the teardown waits for it before it closes what the handling uses.
    std::mutex m_messageLock;
    std::atomic<bool> m_closing;
    bool m_sinkInstalled;
    std::vector<CDummySlot*> m_inherited;  // a forked child's copies of the parent's device objects
    pid_t m_ownerPid;
    QVCSP11Env* m_env;
};
