// The one environment object of a process that has loaded the library. Every interface function reaches
// devices, slots and sessions through it. It owns the process registration and slot table, the slot manager
// with the device objects, the session manager, this process's copy of the shared device table and the
// inter-process mutex that guards that table (the environment mutex).
//
// The object is built on first use and attaches the process to the shared table then (and on later uses
// until that succeeds once); it is torn down when the process ends or unloads the library. A forked child
// inherits the object but not the parent's place in the system: it counts as attached and registered only
// after its own initialisation, and at its exit undoes only what it did itself.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "device/qvdev.h"
#include "device/slot_mgr.h"
#include "pkcs11.h"
#include "pkcs11/p11_env.h"
#include "pkcs11/session.h"
#include "qv_settings.h"
#include "share/source/ddlist.h"
#include "share/source/process_mutex.h"
#include "share/source/share_mem.h"

class CDummySlot;

// The constant settings of the build that the whole system reads.
struct QVProductConfig {
    uint16_t formatVersion;
    const char* nameBase;
    const char* libraryDescription;
    const char* manufacturer;
    const char* manufacturer2;  // slot and token information, device information, token initialisation
    const char* defaultTokenLabel;
    const char* model;
    uint32_t userPinMinLen;
    uint32_t userPinMaxLen;
    uint32_t soPinMinLen;
    uint32_t soPinMaxLen;
    uint8_t deviceCode[4];
};

class QVCSP11Env {
public:
    static constexpr char kMutexName[] = "{797b0461-7c88-41fd-a474-4bfa701616d3}";
    static constexpr char kTableName[] = "{898d2a87-75c1-4101-aade-e1bfe299e6b9}";

    // Builds nothing in the system: no System V object and no thread is touched.
    QVCSP11Env();
    virtual ~QVCSP11Env();
    QVCSP11Env(const QVCSP11Env&) = delete;
    QVCSP11Env& operator=(const QVCSP11Env&) = delete;

    static const QVProductConfig& ProductConfig();

    // The process's environment (never null); attaches it when it is not attached yet.
    static QVCSP11Env* GetInstance();

    // Registration, slot words, channel and replay, then the monitor. 0; 0x191 initialised already; a failure.
    CK_RV Initialize();
    CK_RV Finalize();  // 0: nothing is released before the process ends
    // The device object that owns a slot id. 0; 0xA; 0x190; 0x3.
    CK_RV FindDummySlot(CK_SLOT_ID slotId, CDummySlot** out);
    QVDev* GetDevice(uint8_t number);
    // Process counts and slot words of every device object; the number of device objects met.
    int SyncDevices();
    // Device arrival and removal in this process; the caller holds the environment mutex.
    static CDummySlot* OnDeviceInsert(QVCSP11Env* env, QV_CHAR_PTR path, QV_BYTE type, QV_BYTE* ucRetState);
    static CDummySlot* OnDeviceRemove(QVCSP11Env* env, QV_CHAR_PTR path);
    int Attach();  // 1 attached, 0 not
    int Detach();  // 1 detached, 0 not

    CProcessMutex* GetMutex() { return &m_mutex; }
    CSlotManager* GetSlotManager() { return &m_slotMgr; }
    CP11Env* GetP11Env() { return &m_p11Env; }
    CP11SessionManager* GetSessionManager() { return &m_sessionMgr; }
    std::atomic<uint64_t>* GetSlotEventSnapshot() { return m_snapshot; }
    bool IsAttached() const { return m_attachedPid.load() == getpid(); }

    // ---- the shared device table: called with the environment mutex held (OpenDeviceTable takes it) ----
    CK_RV OpenDeviceTable();  // 0; 0x1A0 mutex; 0x2 segment
    static uint32_t GetTableSize() { return qvdev::kTableSize; }
    CK_RV GetCurrentDevList();  // 0, or 0x2 when the table cannot be read (nothing changes then)
    CK_RV SetCurrentDevList();  // 0
    QVDev* AddDevice(QV_CHAR_PTR path, QV_BYTE type);  // the record taken, or null when none is free
    QVDev* SubDevice(QV_CHAR_PTR strDeviceName);       // the record freed, or null
    int ProcessCount(int delta);
    int DeviceCount(int delta);
    DList<QVDev>& GetDeviceList() { return m_devices; }
    const uint8_t* GetHeaderImage() const { return m_header; }
    CShareMem* GetTableSegment() { return &m_table; }

private:
    int _CountAt(size_t offset, int delta);
    bool _AttachIfNeeded();
    void _AdoptAfterFork();

    CProcessMutex m_mutex;
    CShareMem m_table;
    CP11Env m_p11Env;
    CSlotManager m_slotMgr;
    CP11SessionManager m_sessionMgr;
    DList<QVDev> m_devices;  // always the ten records 1 to 10 in order, except inside a table read
    uint8_t m_header[qvdev::kHeaderSize];
    std::atomic<uint64_t> m_snapshot[p11slots::kSlotIds];

    // The process that built the environment or took it over after a fork; only it may change what the
    // environment holds in the system.
    pid_t m_ownerPid;
    // The process whose attach is counted in the table (the attach flag), 0 before the first success.
    std::atomic<pid_t> m_attachedPid;
    std::mutex m_attachLock;  // first uses of several threads attach once
};
