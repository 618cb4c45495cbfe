#include "share/source/process_notify.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "share/source/byte_reader.h"

namespace {

const char kPipeDir[] = "/tmp/ferrant_fifo/";
const char kPipeDirNoSlash[] = "/tmp/ferrant_fifo";
// Every local user may add a pipe; only its owner may remove or replace it.
const mode_t kPipeDirMode = 01777;
const mode_t kPipeMode = 0777;
const char kStopWord[6] = {'C', 'a', 'n', 'c', 'e', 'l'};

const int kProbeTries = 10;
const int kProbePauseMs = 30;
const int kAfterWritePauseMs = 40;
// A full pipe gets this many more chances, kFullPipePauseMs apart, before the frame is skipped for that peer.
const int kFullPipeTries = 25;
const int kFullPipePauseMs = 10;
const int kListenPollMs = 50;
// All the waiting one Send may do (probes of peers without a reader, full pipes, the pause after a write).
// The registry names peers that any local user can add, so the waiting is bounded for the whole walk;
// once it is spent, the remaining peers still get the frame when they can take it at once.
const long kSendWaitBudgetMs = 1000;

void SleepMs(int ms) {
    usleep(static_cast<useconds_t>(ms) * 1000u);
}

long MonotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// True when a pause of ms still ends before the deadline.
bool PauseFits(long deadline, int ms) {
    return MonotonicMs() + ms <= deadline;
}

// A process that exists but belongs to another user answers EPERM: it is alive.
bool ProcessGone(int32_t pid) {
    return kill(pid, 0) != 0 && errno == ESRCH;
}

// The pipe directory, opened without following a link, so that a link planted in its place never leads the
// channel elsewhere; the pipes are reached relative to it. With create, a missing directory is made. The
// mode is kept at 01777 whatever the creation mask (the process's mask stays as it is): a directory found
// with another mode is corrected when its owner or root opens it. Returns -1 when there is no usable one.
int OpenPipeDirectory(bool create) {
    int fd = open(kPipeDirNoSlash, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
        if (mkdir(kPipeDirNoSlash, kPipeDirMode) != 0 && errno != EEXIST) return -1;
        fd = open(kPipeDirNoSlash, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        close(fd);
        return -1;
    }
    if ((st.st_mode & 07777) != kPipeDirMode) fchmod(fd, kPipeDirMode);  // fails harmlessly for others
    return fd;
}

// Closes the directory descriptor on every return path.
class DirHolder {
public:
    explicit DirHolder(int fd) : m_fd(fd) {}
    ~DirHolder() {
        if (m_fd >= 0) close(m_fd);
    }
    DirHolder(const DirHolder&) = delete;
    DirHolder& operator=(const DirHolder&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// Opens a pipe of the channel in the pipe directory without following links; anything that is not a FIFO
// is closed again and reported as EINVAL, so nothing else is ever written or read. The name is checked
// before the open as well, so that opening never touches a device or other special file planted there.
// errno tells why it failed: ENOENT no pipe, ENXIO no reader, EINVAL not a pipe.
int OpenFifo(int dirFd, const std::string& name, int mode) {
    if (dirFd < 0) {
        errno = ENOENT;
        return -1;
    }
    struct stat before;
    if (fstatat(dirFd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!S_ISFIFO(before.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    int fd = openat(dirFd, name.c_str(), mode | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat after;
    if (fstat(fd, &after) != 0 || !S_ISFIFO(after.st_mode) || after.st_ino != before.st_ino ||
        after.st_dev != before.st_dev) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// One non-blocking write of a whole frame (at most PIPE_BUF bytes, so it is all or nothing), without
// letting a reader that just went away kill the process with SIGPIPE. A full pipe is tried again while the
// deadline allows. Returns true when it was written.
bool WriteWholeFrame(int fd, const uint8_t* frame, size_t len, long deadline) {
    sigset_t pipeSet, oldSet, pending;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
    sigemptyset(&pending);
    sigpending(&pending);
    bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    bool written = false;
    for (int attempt = 0; attempt <= kFullPipeTries; ++attempt) {
        ssize_t n = write(fd, frame, len);
        if (n == static_cast<ssize_t>(len)) {
            written = true;
            break;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN && attempt < kFullPipeTries && PauseFits(deadline, kFullPipePauseMs)) {
            SleepMs(kFullPipePauseMs);
            continue;
        }
        break;
    }
    if (!alreadyPending) {
        sigemptyset(&pending);
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1) {
            struct timespec zero = {0, 0};
            sigtimedwait(&pipeSet, nullptr, &zero);
        }
    }
    pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
    return written;
}

// Reads up to n bytes that are in the pipe now. eof is set when every writer has closed.
size_t ReadAvailable(int fd, uint8_t* out, size_t n, bool* eof) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, out + got, n - got);
        if (r > 0) {
            got += static_cast<size_t>(r);
            continue;
        }
        if (r == 0) {
            *eof = true;
            break;
        }
        if (errno == EINTR) continue;
        break;  // EAGAIN: nothing more right now
    }
    return got;
}

}  // namespace

CProcessNotify::CProcessNotify()
    : m_callback(nullptr),
      m_context(nullptr),
      m_readFd(-1),
      m_writeFd(-1),
      m_ownerPid(static_cast<int32_t>(getpid())),
      m_registry(nullptr),
      m_stopRequested(false),
      m_listening(false) {}

CProcessNotify::~CProcessNotify() {
    Unregister(0);
    Close();
    m_listener.Stop(1000);
    _CloseDescriptors();
}

const char* CProcessNotify::PipeDirectory() {
    return kPipeDir;
}

std::string CProcessNotify::PipeName(int32_t pid) const {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "_%08lx", static_cast<unsigned long>(static_cast<uint32_t>(pid)));
    return m_baseName + suffix;
}

std::string CProcessNotify::PipePath(int32_t pid) const {
    return std::string(kPipeDir) + PipeName(pid);
}

// Exactly the form PipeName gives: the base name, an underscore and 8 lower-case hexadecimal digits.
bool CProcessNotify::_IsOwnPipeName(const char* name) const {
    size_t baseLength = m_baseName.size();
    if (std::strlen(name) != baseLength + 9 || m_baseName.compare(0, baseLength, name, baseLength) != 0 ||
        name[baseLength] != '_')
        return false;
    for (size_t i = baseLength + 1; i < baseLength + 9; ++i) {
        char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

void CProcessNotify::_UnlinkOwnPipe() {
    if (m_ownPipe.empty()) return;
    DirHolder dir(OpenPipeDirectory(false));
    if (dir.fd() >= 0) unlinkat(dir.fd(), m_ownPipe.c_str(), 0);
    m_ownPipe.clear();
}

void CProcessNotify::SetCallback(ProcessNotifyCallback callback, void* context) {
    ThreadMutexHolder hold(&m_callbackLock);
    m_callback = callback;
    m_context = context;
}

// Registry access, always under the registry lock. The segment is writable by every local user, so the
// count is clamped before anything walks the entries.
uint32_t CProcessNotify::_RegCount() {
    uint32_t count;
    std::memcpy(&count, m_registry + kCountOffset, 4);
    if (count > kMaxEntries) {
        count = kMaxEntries;
        std::memcpy(m_registry + kCountOffset, &count, 4);
    }
    return count;
}

int32_t CProcessNotify::_RegEntry(uint32_t index) const {
    int32_t pid;
    std::memcpy(&pid, m_registry + kCountOffset + 4 + 4 * index, 4);
    return pid;
}

void CProcessNotify::_RegRemoveAt(uint32_t index) {
    uint32_t count = _RegCount();
    if (index >= count) return;
    uint8_t* entries = m_registry + kCountOffset + 4;
    std::memmove(entries + 4 * index, entries + 4 * (index + 1), 4 * (count - index - 1));
    std::memset(entries + 4 * (count - 1), 0, 4);
    --count;
    std::memcpy(m_registry + kCountOffset, &count, 4);
}

bool CProcessNotify::_RegAppend(int32_t pid) {
    uint32_t count = _RegCount();
    for (uint32_t i = 0; i < count; ++i)
        if (_RegEntry(i) == pid) return true;
    if (count >= kMaxEntries) return false;
    std::memcpy(m_registry + kCountOffset + 4 + 4 * count, &pid, 4);
    ++count;
    std::memcpy(m_registry + kCountOffset, &count, 4);
    return true;
}

int CProcessNotify::Init(const char* baseName) {
    if (!baseName || !*baseName) return QV_PLAT_BAD_ARG;
    if (m_registry) return QV_PLAT_OK;
    std::string mutexName = std::string(baseName) + "_mtx";
    std::string segmentName = std::string(baseName) + "_shm";

    int rc = m_mutex.Open(mutexName.c_str());
    bool created = false;
    if (rc == QV_PLAT_NOT_FOUND) {
        rc = m_mutex.Create(mutexName.c_str());
        if (rc == QV_PLAT_EXISTS) rc = m_mutex.Open(mutexName.c_str());  // another process was quicker
        else created = rc == QV_PLAT_OK;
        if (rc != QV_PLAT_OK) return rc;
    } else if (rc != QV_PLAT_OK) {
        return rc;
    }
    rc = m_mutex.Lock();
    if (rc != QV_PLAT_OK) {
        m_mutex.Destroy();
        return rc;
    }
    if (created) {
        rc = m_segment.Create(segmentName.c_str(), kRegistrySize);
        if (rc == QV_PLAT_OK)
            std::memset(m_segment.GetAddress(), 0, kRegistrySize);
        else if (rc == QV_PLAT_EXISTS)
            rc = m_segment.Open(segmentName.c_str());  // left over without its mutex: adopt it
    } else {
        rc = m_segment.Open(segmentName.c_str());
    }
    if (rc == QV_PLAT_OK && m_segment.GetSegmentSize() < kRegistrySize) {
        // Not a registry of ours: leave it alone.
        m_segment.Detach();
        m_segment.SetId(-1);
        rc = QV_PLAT_SYS_ERROR;
    }
    if (rc != QV_PLAT_OK) {
        m_mutex.Unlock();
        m_mutex.Destroy();
        return rc;
    }
    m_registry = static_cast<uint8_t*>(m_segment.GetAddress());
    m_baseName = baseName;
    m_mutex.Unlock();
    return QV_PLAT_OK;
}

int CProcessNotify::CreatePipe() {
    if (m_baseName.empty()) return QV_PLAT_BAD_ARG;
    DirHolder dir(OpenPipeDirectory(true));
    if (dir.fd() < 0) return QV_PLAT_SYS_ERROR;
    std::string name = PipeName(m_ownerPid);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (mkfifoat(dir.fd(), name.c_str(), kPipeMode) == 0) {
            m_ownPipe = name;
            return QV_PLAT_OK;
        }
        if (errno != EEXIST) return QV_PLAT_SYS_ERROR;
        struct stat st;
        if (fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISFIFO(st.st_mode)) {
            m_ownPipe = name;
            return QV_PLAT_OK;
        }
        // Something else sits under our name (a link, a file): remove it, never use it.
        if (S_ISDIR(st.st_mode) || unlinkat(dir.fd(), name.c_str(), 0) != 0) return QV_PLAT_SYS_ERROR;
    }
    return QV_PLAT_SYS_ERROR;
}

// The own pipe is held open for reading and for writing while listening: a pipe with a writer never
// reaches end of file, so nothing written between two reads can be dropped with a closing read end.
int CProcessNotify::_OpenOwnPipe() {
    int rc = CreatePipe();
    if (rc != QV_PLAT_OK) return rc;
    DirHolder dir(OpenPipeDirectory(false));
    int readFd = OpenFifo(dir.fd(), m_ownPipe, O_RDONLY);
    if (readFd < 0) return QV_PLAT_SYS_ERROR;
    fchmod(readFd, kPipeMode);  // regardless of the creation mask; fails harmlessly on another user's pipe
    int writeFd = OpenFifo(dir.fd(), m_ownPipe, O_WRONLY);
    if (writeFd < 0) {
        close(readFd);
        return QV_PLAT_SYS_ERROR;
    }
    m_readFd = readFd;
    m_writeFd = writeFd;
    return QV_PLAT_OK;
}

void CProcessNotify::_CloseDescriptors() {
    if (m_readFd > 2) close(m_readFd);
    if (m_writeFd > 2) close(m_writeFd);
    m_readFd = -1;
    m_writeFd = -1;
}

int CProcessNotify::StartListen() {
    if (m_listening) return QV_PLAT_EXISTS;
    if (!m_registry) return QV_PLAT_LOCK_FAILED;
    int rc = m_mutex.Lock();
    if (rc != QV_PLAT_OK) return rc;
    ProcessMutexHolder hold(&m_mutex);
    if (_RegCount() >= kMaxEntries) return QV_PLAT_FULL;
    if (_OpenOwnPipe() != QV_PLAT_OK) return QV_PLAT_SYS_ERROR;
    m_stopRequested.store(false);
    if (m_listener.Start(ListenThread, StopListen, this) != 0) {
        _CloseDescriptors();
        _UnlinkOwnPipe();
        return QV_PLAT_SYS_ERROR;
    }
    _RegAppend(m_ownerPid);
    m_listening = true;
    return QV_PLAT_OK;
}

// Delivers one frame to one peer, waiting for it only while the deadline allows. A peer without a pipe,
// or with something else under its pipe's name, is not waited for. Returns true when the frame was written;
// a peer found gone loses its entry (at index) and its pipe.
bool CProcessNotify::_DeliverTo(int dirFd, int32_t pid, const uint8_t* frame, uint32_t frameLen,
                                uint32_t index, long deadline) {
    std::string name = PipeName(pid);
    int fd = -1;
    for (int probe = 1;; ++probe) {
        fd = OpenFifo(dirFd, name, O_WRONLY);
        if (fd >= 0) break;
        int openError = errno;
        if (ProcessGone(pid)) {
            if (dirFd >= 0) unlinkat(dirFd, name.c_str(), 0);
            _RegRemoveAt(index);
            return false;
        }
        // Only a pipe without a reader is worth another look: its listener may be between two opens.
        if (openError != ENXIO || probe >= kProbeTries || !PauseFits(deadline, kProbePauseMs)) return false;
        SleepMs(kProbePauseMs);
    }
    bool written = WriteWholeFrame(fd, frame, frameLen, deadline);
    close(fd);
    if (written && PauseFits(deadline, kAfterWritePauseMs)) SleepMs(kAfterWritePauseMs);
    return written;
}

int CProcessNotify::Send(int32_t pid, const void* payload, uint32_t length) {
    if (!payload || length == 0 || length > kMaxPayload || pid == m_ownerPid || pid < 0) return QV_PLAT_BAD_ARG;
    if (!m_registry) return QV_PLAT_LOCK_FAILED;
    uint8_t frame[4 + kMaxPayload];
    std::memcpy(frame, &length, 4);
    std::memcpy(frame + 4, payload, length);

    int rc = m_mutex.Lock();
    if (rc != QV_PLAT_OK) return rc;
    ProcessMutexHolder hold(&m_mutex);
    long deadline = MonotonicMs() + kSendWaitBudgetMs;
    DirHolder dir(OpenPipeDirectory(false));  // none: no peer can be reached, the gone are still pruned
    // From the last entry to the first, so that removals during the walk skip nobody.
    for (uint32_t i = _RegCount(); i-- > 0;) {
        if (i >= _RegCount()) continue;
        int32_t peer = _RegEntry(i);
        if (peer <= 0) {  // no process: a damaged entry
            _RegRemoveAt(i);
            continue;
        }
        if (peer == m_ownerPid || (pid != 0 && peer != pid)) continue;
        bool written = _DeliverTo(dir.fd(), peer, frame, length + 4, i, deadline);
        if (written && pid != 0) break;
    }
    return QV_PLAT_OK;
}

int CProcessNotify::CountLive(uint32_t* count) {
    if (!count) return QV_PLAT_BAD_ARG;
    *count = 0;
    if (!m_registry) return QV_PLAT_LOCK_FAILED;
    int rc = m_mutex.Lock();
    if (rc != QV_PLAT_OK) return rc;
    ProcessMutexHolder hold(&m_mutex);
    DirHolder dir(OpenPipeDirectory(false));
    uint32_t live = 0;
    for (uint32_t i = _RegCount(); i-- > 0;) {
        if (i >= _RegCount()) continue;
        int32_t peer = _RegEntry(i);
        if (peer <= 0) {
            _RegRemoveAt(i);
            continue;
        }
        std::string name = PipeName(peer);
        int fd = OpenFifo(dir.fd(), name, O_WRONLY);
        bool deaf = fd < 0;  // nobody reads this pipe now, or it is no pipe at all
        if (fd >= 0) close(fd);
        if (deaf || ProcessGone(peer)) {
            if (dir.fd() >= 0) unlinkat(dir.fd(), name.c_str(), 0);
            _RegRemoveAt(i);
            continue;
        }
        ++live;
    }
    if (live == 0 && !m_baseName.empty() && dir.fd() >= 0) {
        // Nobody is left: clear every pipe of this channel, and only those: another channel's name may begin
        // with ours. unlinkat removes links themselves, never their targets.
        int listFd = dup(dir.fd());
        DIR* list = listFd >= 0 ? fdopendir(listFd) : nullptr;
        if (!list && listFd >= 0) close(listFd);
        if (list) {
            while (struct dirent* e = readdir(list)) {
                if (_IsOwnPipeName(e->d_name)) unlinkat(dir.fd(), e->d_name, 0);
            }
            closedir(list);
        }
    }
    *count = live;
    return QV_PLAT_OK;
}

int CProcessNotify::Count() {
    if (!m_registry) return QV_PLAT_LOCK_FAILED;
    int rc = m_mutex.Lock();
    if (rc != QV_PLAT_OK) return rc;
    ProcessMutexHolder hold(&m_mutex);
    return static_cast<int>(_RegCount());
}

int CProcessNotify::Unregister(int32_t pid, ProcessNotifyLastOut lastOut, void* context) {
    if (static_cast<int32_t>(getpid()) != m_ownerPid) return QV_PLAT_OK;
    // A process that never listened has no entry, but may still be the one to find the registry empty.
    if (pid == 0 && !m_listening && !lastOut) return QV_PLAT_OK;
    int32_t target = pid == 0 ? m_ownerPid : pid;
    int rc = m_registry ? m_mutex.Lock() : QV_PLAT_LOCK_FAILED;
    if (rc == QV_PLAT_OK) {
        ProcessMutexHolder hold(&m_mutex);
        uint32_t count = _RegCount();
        for (uint32_t i = 0; i < count; ++i) {
            if (_RegEntry(i) == target) {
                _RegRemoveAt(i);
                break;
            }
        }
        if (lastOut && _RegCount() == 0) lastOut(context);
    }
    if (pid == 0 && m_listening) {
        // Outside the registry lock: the callback on the listener thread may itself be sending.
        m_listener.Stop(200);
        _CloseDescriptors();
        _UnlinkOwnPipe();
        m_baseName.clear();
        m_listening = false;
    }
    return rc;
}

int CProcessNotify::Close() {
    bool owner = static_cast<int32_t>(getpid()) == m_ownerPid;
    if (owner) m_listener.Stop(200);  // a listener must not outlive its descriptors
    _CloseDescriptors();
    if (owner) _UnlinkOwnPipe();
    m_ownPipe.clear();
    m_baseName.clear();
    m_listening = false;
    if (m_registry) {
        bool empty = false;
        if (m_mutex.Lock() == QV_PLAT_OK) {
            empty = _RegCount() == 0;
            m_mutex.Unlock();
        }
        if (owner && empty) {
            m_segment.Destroy();
            m_mutex.Destroy();
        } else {
            m_segment.Detach();
            m_segment.SetId(-1);
            m_mutex.SetId(-1);
        }
    }
    m_registry = nullptr;
    return QV_PLAT_OK;
}

bool CProcessNotify::StopListen(void* self, int32_t) {
    auto* notify = static_cast<CProcessNotify*>(self);
    notify->m_stopRequested.store(true);
    int fd = notify->m_writeFd;
    bool opened = false;
    if (fd < 0 && !notify->m_ownPipe.empty()) {
        DirHolder dir(OpenPipeDirectory(false));
        fd = OpenFifo(dir.fd(), notify->m_ownPipe, O_WRONLY);  // non-blocking: no reader, no wait
        opened = fd >= 0;
    }
    if (fd >= 0)  // a full pipe is waited for as long as for any frame
        WriteWholeFrame(fd, reinterpret_cast<const uint8_t*>(kStopWord), sizeof kStopWord,
                        MonotonicMs() + kFullPipeTries * kFullPipePauseMs);
    if (opened) close(fd);
    return true;
}

void* CProcessNotify::ListenThread(void* startBlock) {
    auto* block = static_cast<ThreadStartBlock*>(startBlock);
    auto* notify = static_cast<CProcessNotify*>(block->arg);
    // Cancellation only where the listener waits: never inside a callback or with a frame half read.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    block->thread->SetRunning();
    notify->_Listen();
    block->thread->SetExited(0);
    return nullptr;
}

void CProcessNotify::_Listen() {
    while (!m_stopRequested.load()) {
        struct pollfd pfd;
        pfd.fd = m_readFd;
        pfd.events = POLLIN;
        pfd.revents = 0;
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
        int ready = poll(&pfd, 1, kListenPollMs);
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        if (m_stopRequested.load()) break;
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) continue;
        if (pfd.revents & (POLLERR | POLLNVAL)) break;
        if (!_ReadFrames()) break;
    }
}

// Reads every frame that is in the pipe now. A writer puts a whole frame into the pipe with one write,
// so once a length word is readable, the whole frame is: fewer bytes mean a cut frame, which is dropped.
// Returns false when the pipe can no longer be read.
bool CProcessNotify::_ReadFrames() {
    uint8_t payload[kMaxPayload + 1];
    for (;;) {
        if (m_stopRequested.load()) return true;
        bool eof = false;
        uint8_t word[4];
        size_t got = ReadAvailable(m_readFd, word, sizeof word, &eof);
        if (got == 0 && !eof) return true;  // drained
        if (got == sizeof word && !m_stopRequested.load()) {
            uint32_t length = 0;
            ByteReader reader(word, sizeof word);
            reader.u32host(length);
            if (length == 0) continue;  // no payload: nothing to deliver
            if (length > kMaxPayload) {
                // Too long for any peer of ours: throw away what belongs to it.
                uint8_t sink[512];
                uint32_t left = length;
                while (left > 0) {
                    size_t chunk = left < sizeof sink ? left : sizeof sink;
                    size_t n = ReadAvailable(m_readFd, sink, chunk, &eof);
                    left -= static_cast<uint32_t>(n);
                    if (n < chunk) break;
                }
            } else {
                std::memset(payload, 0, sizeof payload);
                size_t n = ReadAvailable(m_readFd, payload, length, &eof);
                if (n == length) {
                    ProcessNotifyCallback callback;
                    void* context;
                    {
                        ThreadMutexHolder hold(&m_callbackLock);
                        callback = m_callback;
                        context = m_context;
                    }
                    if (callback) callback(context, payload, length);
                }
            }
        }
        if (eof) {
            // Every writer has gone (only when the own write end was lost): open the pipe anew before the
            // old read end is closed, so that the pipe is never without a reader.
            DirHolder dir(OpenPipeDirectory(false));
            int fresh = OpenFifo(dir.fd(), m_ownPipe, O_RDONLY);
            if (fresh < 0) return false;
            if (m_readFd > 2) close(m_readFd);
            m_readFd = fresh;
            return true;
        }
    }
}
