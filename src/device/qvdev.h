// The record of one device as every process sees it, and the layout of the table of ten such records that
// the processes share in a System V segment (which devices are present, under which access path and device
// number, and how many processes are attached).
//
// A record is kept as its 171 stored bytes so that the shared copy and the in-memory one never drift apart;
// the accessors name the fields.
#pragma once

#include <cstddef>
#include <cstdint>

#include "share/source/ddlist.h"

typedef uint8_t QV_BYTE;
typedef const char* QV_CHAR_PTR;

namespace qvdev {

constexpr uint32_t kRecordSize = 171;
constexpr uint32_t kDeviceRecords = 10;
constexpr uint32_t kHeaderSize = 8;
constexpr uint32_t kTableSize = kHeaderSize + kDeviceRecords * kRecordSize;  // 1718

constexpr uint8_t kTableMagic[4] = {0xB2, 0x90, 0xAC, 0x47};
constexpr uint8_t kRecordMagic[4] = {0x47, 0xAC, 0x90, 0xB2};

// Record states.
constexpr uint8_t kStateFree = 0;
constexpr uint8_t kStateSettingUp = 1;
constexpr uint8_t kStatePresent = 2;

// The maker's tokens are the only device type the bus monitor reports.
constexpr uint8_t kMakerDeviceType = 4;
constexpr char kMakerReaderName[] = "QV7700GM RUR";

// Field offsets and sizes within a record.
constexpr size_t kOffState = 4;
constexpr size_t kOffNumber = 5;
constexpr size_t kOffType = 6;
// The outcome of the first device probe since the token arrived (0: none yet), which every later process's
// driver of the token takes over instead of probing again.
constexpr size_t kOffProbeOutcome = 7;
constexpr size_t kOffAppCount = 8;
constexpr size_t kOffSelectedApp = 9;
constexpr size_t kOffReaderName = 10;
constexpr size_t kReaderNameField = 33;
constexpr size_t kOffAccessPath = 43;
constexpr size_t kAccessPathField = 128;

}  // namespace qvdev

class QVDev {
public:
    QVDev();  // record magic, every other byte 0

    // Clears bytes 4 to 9, the reader name and the access path; the magic stays.
    void Reset();

    static uint32_t RecordSize() { return qvdev::kRecordSize; }
    // Writes the record's 171 bytes into the buffer (length at least 171); 0.
    static int toString(const QVDev* record, uint8_t* buffer, int length);
    // A new record from 171 stored bytes, or null when they do not begin with the record magic.
    static QVDev* RealDev(const uint8_t* buffer, int length);
    // Whether stored bytes can be taken as record number `number` of a table: magic, a known state, the
    // number, and a terminator inside both text fields.
    static bool IsWellFormed(const uint8_t* buffer, uint8_t number);

    uint8_t GetState() const { return m_record[qvdev::kOffState]; }
    void SetState(uint8_t state) { m_record[qvdev::kOffState] = state; }
    uint8_t GetNumber() const { return m_record[qvdev::kOffNumber]; }
    void SetNumber(uint8_t number) { m_record[qvdev::kOffNumber] = number; }
    uint8_t GetType() const { return m_record[qvdev::kOffType]; }
    void SetType(uint8_t type) { m_record[qvdev::kOffType] = type; }
    uint8_t GetProbeOutcome() const { return m_record[qvdev::kOffProbeOutcome]; }
    void SetProbeOutcome(uint8_t outcome) { m_record[qvdev::kOffProbeOutcome] = outcome; }
    uint8_t GetAppCount() const { return m_record[qvdev::kOffAppCount]; }
    void SetAppCount(uint8_t count) { m_record[qvdev::kOffAppCount] = count; }
    uint8_t GetSelectedApp() const { return m_record[qvdev::kOffSelectedApp]; }
    void SetSelectedApp(uint8_t index) { m_record[qvdev::kOffSelectedApp] = index; }
    const char* GetReaderName() const { return reinterpret_cast<const char*>(m_record + qvdev::kOffReaderName); }
    const char* GetAccessPath() const { return reinterpret_cast<const char*>(m_record + qvdev::kOffAccessPath); }
    // Both cut the text to fit the field with its terminator.
    void SetReaderName(const char* name);
    void SetAccessPath(const char* path);
    // True when the access path equals the text byte for byte up to the terminator.
    bool HasAccessPath(const char* path) const;

    const uint8_t* Bytes() const { return m_record; }

private:
    uint8_t m_record[qvdev::kRecordSize];

public:
    QV_DLIST_LINKS(QVDev);
};
