/*
 * Intrusive doubly linked list that owns its elements (device records, applications of a device,
 * per-process records). An element type declares its links with QV_DLIST_LINKS(Type) as its last members;
 * only the list touches them, and an element is in at most one list at a time.
 *
 * Walking: for (T* p = list.First(); p; p = list.Next(p)); to remove during a walk, read the successor first.
 */
#ifndef QV_SHARE_DDLIST_H
#define QV_SHARE_DDLIST_H

#include <cstdio>
#include <cstdlib>

#define QV_DLIST_LINKS(Type) \
    Type* m_prev = nullptr;  \
    Type* m_next = nullptr

// A null list or element is a programming error: say where and stop.
inline bool DListPresent(const void* p) {
    return p != nullptr;
}
#define QV_DLIST_CHECK(expr, what)                                                              \
    do {                                                                                        \
        if (!(expr)) {                                                                          \
            std::fprintf(stderr, "ddlist: %s: assertion \"%s\" failed\n", __PRETTY_FUNCTION__, what); \
            std::abort();                                                                       \
        }                                                                                       \
    } while (0)

template <typename T>
class DList {
public:
    DList() : m_head(nullptr), m_tail(nullptr) {}
    virtual ~DList() { ClearAndDestroy(); }
    DList(const DList&) = delete;
    DList& operator=(const DList&) = delete;

    void Append(T* p) {
        QV_DLIST_CHECK(DListPresent(this), "this");
        QV_DLIST_CHECK(DListPresent(p), "p");
        p->m_next = nullptr;
        p->m_prev = m_tail;
        if (m_tail) m_tail->m_next = p;
        if (!m_head) m_head = p;
        m_tail = p;
    }
    T* First() const {
        QV_DLIST_CHECK(DListPresent(this), "this");
        return m_head;
    }
    T* Next(const T* p) const {
        QV_DLIST_CHECK(DListPresent(this), "this");
        QV_DLIST_CHECK(DListPresent(p), "p");
        return p->m_next;
    }
    unsigned long Entries() const {
        QV_DLIST_CHECK(DListPresent(this), "this");
        unsigned long n = 0;
        for (const T* p = m_head; p; p = p->m_next) ++n;
        return n;
    }
    void Unlink(T* p) {
        QV_DLIST_CHECK(DListPresent(this), "this");
        QV_DLIST_CHECK(DListPresent(p), "p");
        // An element that is not linked into this list is left alone rather than corrupting the ends.
        if ((!p->m_prev && m_head != p) || (!p->m_next && m_tail != p)) return;
        if (p->m_prev)
            p->m_prev->m_next = p->m_next;
        else
            m_head = p->m_next;
        if (p->m_next)
            p->m_next->m_prev = p->m_prev;
        else
            m_tail = p->m_prev;
        p->m_prev = nullptr;
        p->m_next = nullptr;
    }
    void Delete(T* p) {
        QV_DLIST_CHECK(DListPresent(this), "this");
        QV_DLIST_CHECK(DListPresent(p), "p");
        Unlink(p);
        delete p;
    }
    void ClearAndDestroy() {
        QV_DLIST_CHECK(DListPresent(this), "this");
        T* p = m_head;
        while (p) {
            T* next = p->m_next;
            delete p;
            p = next;
        }
        m_head = nullptr;
        m_tail = nullptr;
    }

private:
    T* m_head;
    T* m_tail;
};

#endif
