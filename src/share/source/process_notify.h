/*
 * Cross-process notification channel.
 *
 * Processes that take part are listed in a registry segment (base + "_shm", guarded by the mutex
 * base + "_mtx"). Each has one named pipe, "/tmp/ferrant_fifo/" + base + "_%08lx" of its pid, read by a
 * listener thread that hands every frame {u32 length 1..2048, host order; payload} to a callback. A sender
 * writes one frame into the pipe of every other registered process and prunes processes that are gone.
 *
 * The pipe directory and the pipes are open to every local user (processes of different users meet
 * there), so the channel trusts nothing it finds there: the registry count is clamped, the directory (kept
 * sticky, so that only its owner removes a pipe) and the pipes are opened without following links, pipes
 * are written only when they are FIFOs, and the waiting of one Send is bounded whatever the registry holds.
 */
#ifndef QV_SHARE_PROCESS_NOTIFY_H
#define QV_SHARE_PROCESS_NOTIFY_H

#include <atomic>
#include <cstdint>
#include <string>

#include "share/source/platform_result.h"
#include "share/source/process_mutex.h"
#include "share/source/share_mem.h"
#include "share/source/thread_mutex.h"

// Receives one complete frame: exactly `length` payload bytes (a zero byte follows them in the buffer).
// Runs on the listener thread, without the registry lock; the buffer is valid only during the call.
typedef void (*ProcessNotifyCallback)(void* context, const uint8_t* payload, uint32_t length);
// Runs under the registry lock in the process whose unregistration leaves the registry empty. Whether a
// process is the last one is known only there: a count taken after the lock is let go may see a peer that
// is leaving too, or find the registry already taken down by it; and no process can register between the
// step and the unregistration, so what the last process removes is never something a newcomer uses.
typedef void (*ProcessNotifyLastOut)(void* context);

class CProcessNotify {
public:
    static const uint32_t kMaxPayload = 2048;
    static const uint32_t kMaxEntries = 500;
    static const uint32_t kRegistrySize = 4096;
    static const uint32_t kCountOffset = 2048;

    CProcessNotify();
    ~CProcessNotify();  // Unregister(0), Close

    void SetCallback(ProcessNotifyCallback callback, void* context);
    int Init(const char* baseName);                               // 0, 3, or the failing step's code
    int StartListen();                                            // 0, 1 listening, 4, 5, 6 registry full
    int Send(int32_t pid, const void* payload, uint32_t length);  // pid 0 = all others; 0, 3, lock's code
    int CountLive(uint32_t* count);                               // 0, 3, lock's code
    int Count();                                                  // registry count, or the lock's code
    // 0 = this process (stops the listener). lastOut, when given, runs as described at its type.
    int Unregister(int32_t pid, ProcessNotifyLastOut lastOut = nullptr, void* context = nullptr);
    int Close();
    int CreatePipe();

    static void* ListenThread(void* startBlock);
    static bool StopListen(void* self, int32_t limitMs);

    static const char* PipeDirectory();  // "/tmp/ferrant_fifo/"
    std::string PipeName(int32_t pid) const;  // base + "_%08lx", within the pipe directory
    std::string PipePath(int32_t pid) const;
    bool IsListening() const { return m_listening; }
    const std::string& GetBaseName() const { return m_baseName; }

private:
    uint32_t _RegCount();
    int32_t _RegEntry(uint32_t index) const;
    void _RegRemoveAt(uint32_t index);
    bool _RegAppend(int32_t pid);
    int _OpenOwnPipe();
    void _CloseDescriptors();
    void _Listen();
    bool _ReadFrames();
    bool _DeliverTo(int dirFd, int32_t pid, const uint8_t* frame, uint32_t frameLen, uint32_t index,
                    long deadline);
    bool _IsOwnPipeName(const char* name) const;
    void _UnlinkOwnPipe();

    ProcessNotifyCallback m_callback;
    void* m_context;
    int m_readFd;
    int m_writeFd;
    int32_t m_ownerPid;
    Thread m_listener;
    CShareMem m_segment;
    CProcessMutex m_mutex;
    uint8_t* m_registry;
    std::atomic<bool> m_stopRequested;
    bool m_listening;
    std::string m_baseName;
    std::string m_ownPipe;  // name of the own pipe in the pipe directory while it exists
    ThreadMutex m_callbackLock;
};

#endif
