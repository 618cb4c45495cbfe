/*
 * Keeps one process's list of device records in step with a table in shared memory. A read copies
 * the segment, checks all of the copy and only then replaces the list; a write builds a full image
 * from header and list and copies it over the segment. Adding or removing a device and changing a
 * count touch only this process's memory. A change therefore needs a read, the edit and a write
 * under one hold of the environment mutex, or another process's update is lost.
 */
#include "device/qvdev.h"

#include <cassert>
#include <cstring>
#include <memory>
#include <new>

#include "device/qvcsp11_env.h"
#include "share/source/byte_reader.h"

namespace {

// Clearing the whole field first leaves no tail of a longer earlier text and supplies the
// terminator. A 33-byte field takes at most 32 characters; a null text leaves it empty.
void CopyTextField(uint8_t* field, size_t fieldLen, const char* text) {
    std::memset(field, 0, fieldLen);
    if (!text) return;
    size_t len = strnlen(text, fieldLen - 1);
    std::memcpy(field, text, len);
}

}  // namespace

QVDev::QVDev() : m_record{} {
    std::memcpy(m_record, qvdev::kRecordMagic, sizeof qvdev::kRecordMagic);
}

void QVDev::Reset() {
    // The device number is cleared too, so IsWellFormed rejects the record for every table
    // position until the number is set again.
    std::memset(m_record + qvdev::kOffState, 0, qvdev::kRecordSize - qvdev::kOffState);
}

int QVDev::toString(const QVDev* record, uint8_t* buffer, int length) {
    assert(record && buffer && length >= static_cast<int>(qvdev::kRecordSize));
    if (!record || !buffer || length < static_cast<int>(qvdev::kRecordSize)) return 0;
    // Only the stored bytes go out; the list links are pointers of this process and mean nothing
    // in another.
    std::memcpy(buffer, record->m_record, qvdev::kRecordSize);
    return 0;
}

// The caller owns the new record. Its magic comes from the constructor, so only the 167 bytes from
// the state onwards are copied.
QVDev* QVDev::RealDev(const uint8_t* buffer, int length) {
    assert(length == static_cast<int>(qvdev::kRecordSize));
    if (!buffer || length < static_cast<int>(qvdev::kRecordSize)) return nullptr;
    if (std::memcmp(buffer, qvdev::kRecordMagic, sizeof qvdev::kRecordMagic) != 0) return nullptr;
    QVDev* dev = new QVDev();
    std::memcpy(dev->m_record + qvdev::kOffState, buffer + qvdev::kOffState, qvdev::kRecordSize - qvdev::kOffState);
    return dev;
}

// The buffer must hold a full record, as no length is checked here. Numbers start at 1, so the
// record at index 0 must carry 1.
bool QVDev::IsWellFormed(const uint8_t* buffer, uint8_t number) {
    if (std::memcmp(buffer, qvdev::kRecordMagic, sizeof qvdev::kRecordMagic) != 0) return false;
    if (buffer[qvdev::kOffState] > qvdev::kStatePresent) return false;
    if (buffer[qvdev::kOffNumber] != number) return false;
    // Both texts are used as C strings later: a field without its terminator would run into the next one.
    if (!std::memchr(buffer + qvdev::kOffReaderName, 0, qvdev::kReaderNameField)) return false;
    if (!std::memchr(buffer + qvdev::kOffAccessPath, 0, qvdev::kAccessPathField)) return false;
    return true;
}

void QVDev::SetReaderName(const char* name) {
    CopyTextField(m_record + qvdev::kOffReaderName, qvdev::kReaderNameField, name);
}

void QVDev::SetAccessPath(const char* path) {
    CopyTextField(m_record + qvdev::kOffAccessPath, qvdev::kAccessPathField, path);
}

bool QVDev::HasAccessPath(const char* path) const {
    if (!path) return false;
    return std::strncmp(GetAccessPath(), path, qvdev::kAccessPathField) == 0;
}

// ---- the shared table, members of the environment ----

CK_RV QVCSP11Env::OpenDeviceTable() {
    int rc = m_mutex.Open(kMutexName);
    if (rc == QV_PLAT_NOT_FOUND) {
        rc = m_mutex.Create(kMutexName);
        // Between the failed open and the create another process may have made the mutex; opening
        // it again makes both share one.
        if (rc == QV_PLAT_EXISTS) rc = m_mutex.Open(kMutexName);  // another process was quicker
    }
    if (rc != QV_PLAT_OK) return CKR_MUTEX_BAD;
    m_mutex.Lock();
    ProcessMutexHolder hold(&m_mutex);

    // Looking up, creating and filling the table happen under one lock, so that a process taking
    // the same mutex does not meet a segment without its magic.
    rc = m_table.Open(kTableName);
    if (rc == QV_PLAT_OK || rc == QV_PLAT_EXISTS) return CKR_OK;
    rc = m_table.Create(kTableName, qvdev::kTableSize);
    if (rc == QV_PLAT_OK) {
        SetCurrentDevList();
        return CKR_OK;
    }
    // Made by a process that does not hold the mutex (an older layout, say): take it as it is.
    if (rc == QV_PLAT_EXISTS && m_table.Open(kTableName) == QV_PLAT_OK) return CKR_OK;
    return CKR_HOST_MEMORY;
}

CK_RV QVCSP11Env::GetCurrentDevList() {
    const uint8_t* segment = static_cast<const uint8_t*>(m_table.GetAddress());
    if (!segment || m_table.GetSegmentSize() < qvdev::kTableSize) return CKR_HOST_MEMORY;
    // Any process of any user may have written the segment: read one copy, check all of it, then use it.
    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[qvdev::kTableSize]);
    if (!copy) return CKR_HOST_MEMORY;
    std::memcpy(copy.get(), segment, qvdev::kTableSize);

    ByteReader reader(copy.get(), qvdev::kTableSize);
    const uint8_t* magic = nullptr;
    uint16_t deviceCount = 0;
    if (!reader.bytes(magic, sizeof qvdev::kTableMagic) ||
        std::memcmp(magic, qvdev::kTableMagic, sizeof qvdev::kTableMagic) != 0)
        return CKR_HOST_MEMORY;
    if (!reader.u16be(deviceCount) || deviceCount != qvdev::kDeviceRecords || !reader.skip(2)) return CKR_HOST_MEMORY;
    // These point into the private copy, record k at offset 8 + 171 * k; the tenth starts at 1547
    // and ends at 1718, the table's end.
    const uint8_t* records[qvdev::kDeviceRecords];
    for (uint32_t k = 0; k < qvdev::kDeviceRecords; ++k) {
        if (!reader.bytes(records[k], qvdev::kRecordSize) ||
            !QVDev::IsWellFormed(records[k], static_cast<uint8_t>(k + 1)))
            return CKR_HOST_MEMORY;
    }

    // Nothing of this process has changed up to here, so a rejected table leaves header and list
    // as they were. From here on the records are new objects: a QVDev pointer taken earlier must
    // be looked up again.
    std::memcpy(m_header + 4, copy.get() + 4, 4);
    m_devices.ClearAndDestroy();
    for (const uint8_t* record : records) m_devices.Append(QVDev::RealDev(record, qvdev::kRecordSize));
    return CKR_OK;
}

CK_RV QVCSP11Env::SetCurrentDevList() {
    uint8_t* segment = static_cast<uint8_t*>(m_table.GetAddress());
    if (!segment || m_table.GetSegmentSize() < qvdev::kTableSize) return CKR_HOST_MEMORY;
    uint8_t image[qvdev::kTableSize] = {};
    std::memcpy(image, m_header, sizeof qvdev::kTableMagic);
    // The stored device count is the length of the list, high byte first: ten records give 0x00
    // 0x0A, the only count GetCurrentDevList accepts.
    unsigned long entries = m_devices.Entries();
    image[4] = static_cast<uint8_t>(entries >> 8);
    image[5] = static_cast<uint8_t>(entries);
    image[6] = m_header[6];
    image[7] = m_header[7];
    size_t offset = qvdev::kHeaderSize;
    for (QVDev* dev = m_devices.First(); dev && offset + qvdev::kRecordSize <= qvdev::kTableSize;
         dev = m_devices.Next(dev), offset += qvdev::kRecordSize)
        QVDev::toString(dev, image + offset, qvdev::kRecordSize);
    std::memcpy(segment, image, sizeof image);
    return CKR_OK;
}

// Takes the first free record and leaves its number alone, since that is tied to its place in the
// table. The state set here keeps the record from being taken again while the device is still
// being set up.
QVDev* QVCSP11Env::AddDevice(QV_CHAR_PTR path, QV_BYTE type) {
    for (QVDev* dev = m_devices.First(); dev; dev = m_devices.Next(dev)) {
        if (dev->GetState() != qvdev::kStateFree) continue;
        dev->SetReaderName(type == qvdev::kMakerDeviceType ? qvdev::kMakerReaderName : "");
        dev->SetAccessPath(path);
        dev->SetType(type);
        dev->SetProbeOutcome(0);  // a new arrival is probed anew
        dev->SetState(qvdev::kStateSettingUp);
        return dev;
    }
    return nullptr;
}

QVDev* QVCSP11Env::SubDevice(QV_CHAR_PTR strDeviceName) {
    assert(strDeviceName);
    for (QVDev* dev = m_devices.First(); dev; dev = m_devices.Next(dev)) {
        if (!dev->HasAccessPath(strDeviceName)) continue;
        // Number, reader name and access path stay readable in the freed record, and it still
        // matches this path until AddDevice reuses it.
        dev->SetState(qvdev::kStateFree);
        dev->SetType(0);
        dev->SetProbeOutcome(0);
        return dev;
    }
    return nullptr;
}

// The count is a signed 16-bit value, high byte first. Only the sign of delta matters: with 0x00
// 0xFF stored, a delta of 5 stores 0x01 0x00 and returns 5. The count itself is returned only for
// delta 0.
int QVCSP11Env::_CountAt(size_t offset, int delta) {
    int16_t value = static_cast<int16_t>((m_header[offset] << 8) | m_header[offset + 1]);
    if (delta == 0) return value;
    value = static_cast<int16_t>(value + (delta > 0 ? 1 : -1));
    m_header[offset] = static_cast<uint8_t>(static_cast<uint16_t>(value) >> 8);
    m_header[offset + 1] = static_cast<uint8_t>(value);
    return delta;
}

int QVCSP11Env::ProcessCount(int delta) {
    return _CountAt(6, delta);
}

int QVCSP11Env::DeviceCount(int delta) {
    return _CountAt(4, delta);
}
