/*
 * Routes slot events to one process-wide sink: the constructors and the destructor go through
 * Send, which copies the sink and its context under a mutex.
 */
#include "slot/slot_event.h"

#include <mutex>

namespace {
// Guards g_sink and g_sinkContext as a pair, so no sender combines one sink with another's
// context.
std::mutex g_sinkMutex;
SlotEventSink g_sink = nullptr;
void* g_sinkContext = nullptr;
}  // namespace

void SetSlotEventSink(SlotEventSink sink, void* context) {
    std::lock_guard<std::mutex> hold(g_sinkMutex);
    g_sink = sink;
    g_sinkContext = context;
}

SlotEventMessage::SlotEventMessage(uint32_t id, uint32_t code, uint32_t value, const std::string& text1,
                                   const std::string& text2, uint32_t extra)
    : m_id(id),
      m_pending(0),
      m_successCode(0),
      m_successValue(0),
      m_watched(nullptr),
      m_failureCode(0),
      m_failureValue(0),
      m_text1(text1),
      m_text2(text2),
      m_extra(extra) {
    Send(code, value);
}

// Keeps only the address of the watched result, which must therefore outlive this object.
SlotEventMessage::SlotEventMessage(uint32_t id, uint32_t beginCode, uint32_t beginValue, const uint32_t* watched,
                                   uint32_t successCode, uint32_t successValue, uint32_t failureCode,
                                   uint32_t failureValue, const std::string& text1, const std::string& text2,
                                   uint32_t extra)
    : m_id(id),
      m_pending(1),
      m_successCode(successCode),
      m_successValue(successValue),
      m_watched(watched),
      m_failureCode(failureCode),
      m_failureValue(failureValue),
      m_text1(text1),
      m_text2(text2),
      m_extra(extra) {
    Send(beginCode, beginValue);
}

SlotEventMessage::~SlotEventMessage() {
    if (!m_pending) return;
    // A null pointer counts as failure, like a nonzero result.
    if (m_watched && *m_watched == 0)
        Send(m_successCode, m_successValue);
    else
        Send(m_failureCode, m_failureValue);
}

void SlotEventMessage::Send(uint32_t code, uint32_t value) {
    SlotEventSink sink;
    void* context;
    {
        std::lock_guard<std::mutex> hold(g_sinkMutex);
        sink = g_sink;
        context = g_sinkContext;
    }
    // Called with the mutex released, so a sink may itself send or replace the sink without
    // deadlock; a call already under way can still use the old context after a replacement.
    if (sink) sink(context, m_id, code, value, m_text1, m_text2, m_extra);
}
