// Packet FIFOs and their registry.
//
// Lock order: the registry mutex covers one lookup, insert or remove and is
// released before a FIFO's own lock is taken; the two are never held together.
#include "packetfifo.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>

namespace {

// Lets unique_ptr release a packet through aPacket_Destroy, so each packet the FIFO erases or
// clears is destroyed with it.
struct aPacketDeleter {
    void operator()(aPacket *p) const { aPacket_Destroy(&p); }
};
using PacketPtr = std::unique_ptr<aPacket, aPacketDeleter>;

// A queued packet with the id it got from its FIFO's nextId; ids rise along the deque, so the
// front holds the smallest, which windowStart and the cursor scans rely on.
class SerialPacket {
  public:
    SerialPacket(PacketPtr packet, int64_t id) : packet_(std::move(packet)), id_(id) {}
    SerialPacket(SerialPacket &&) = default;
    SerialPacket &operator=(SerialPacket &&) = default;
    SerialPacket(const SerialPacket &) = delete;
    SerialPacket &operator=(const SerialPacket &) = delete;
    const aPacket *getPacket() const { return packet_.get(); }
    int64_t getId() const { return id_; }

  private:
    PacketPtr packet_;
    int64_t id_;
};

// windowStart is the oldest queued id, or nextId when empty, and moves only under `lock`; `alive`
// turns false on destroy so waiters return null.
struct packetFifo {
    std::deque<SerialPacket> packets;
    std::condition_variable changed;
    std::mutex lock;
    std::atomic<bool> alive{true};
    std::atomic<int64_t> windowStart{0};
    std::atomic<int64_t> nextId{0};

    // Callers hold `lock`.
    void syncWindow() { windowStart = packets.empty() ? nextId.load() : packets.front().getId(); }
    // Every removal goes through these helpers, so windowStart never lags behind the front.
    void clearAndSyncWindow() {
        packets.clear();
        syncWindow();
    }
    template <typename It> void eraseAndSyncWindow(It first, It last) {
        packets.erase(first, last);
        syncWindow();
    }
};

using FifoRef = std::shared_ptr<packetFifo>;
using Clock = std::chrono::steady_clock;

std::mutex gpPacketFifoDictionaryMutex;
std::map<aPacketFifoId, FifoRef> gpPacketFifoDictionary;
// Starts at 1, so 0 stays free to mean "no FIFO".
std::atomic<aPacketFifoId> gpSequentialId{1};

// Returns a shared reference, so a FIFO destroyed meanwhile stays in memory until this caller is
// done; the registry lock is dropped on return.
FifoRef sGetFifo(aPacketFifoId id) {
    std::lock_guard lock(gpPacketFifoDictionaryMutex);
    auto it = gpPacketFifoDictionary.find(id);
    return it == gpPacketFifoDictionary.end() ? nullptr : it->second;
}

FifoRef sExtractFifo(aPacketFifoId id) {
    std::lock_guard lock(gpPacketFifoDictionaryMutex);
    auto it = gpPacketFifoDictionary.find(id);
    if (it == gpPacketFifoDictionary.end())
        return nullptr;
    FifoRef fifo = std::move(it->second);
    gpPacketFifoDictionary.erase(it);
    return fifo;
}

// Takes the element out and hands out a copy; leaves it queued if no copy can
// be made. Caller holds the FIFO's lock.
aPacket *sStealPacketFromFifo(packetFifo &fifo, std::deque<SerialPacket>::iterator at) {
    // Copy first: if it fails, the packet stays queued and the caller gets null.
    aPacket *copy = aPacket_Copy(at->getPacket());
    if (!copy)
        return nullptr;
    fifo.eraseAndSyncWindow(at, std::next(at));
    return copy;
}

Clock::time_point sDeadline(uint32_t timeoutMs) { return Clock::now() + std::chrono::milliseconds(timeoutMs); }

} // namespace

aPacketFifoId aPacketFifo_Create() {
    try {
        auto fifo = std::make_shared<packetFifo>();
        std::lock_guard lock(gpPacketFifoDictionaryMutex);
        aPacketFifoId id = gpSequentialId++;
        // When the counter wraps to 0, that value is skipped.
        if (id == 0)
            id = gpSequentialId++;
        gpPacketFifoDictionary.emplace(id, std::move(fifo));
        return id;
    } catch (...) {
        return 0;
    }
}

aErr aPacketFifo_Destroy(aPacketFifoId *id) {
    if (!id)
        return aErrParam;
    try {
        // Taken out of the registry first, so no new call finds it; callers already holding it see
        // `alive` false.
        FifoRef fifo = sExtractFifo(*id);
        if (!fifo)
            return aErrNotFound;
        {
            std::lock_guard lock(fifo->lock);
            fifo->clearAndSyncWindow();
            fifo->alive = false;
        }
        // Wakes every waiter, which then returns null.
        fifo->changed.notify_all();
        *id = 0;
        return aErrNone;
    } catch (...) {
        return aErrUnknown;
    }
}

size_t aPacketFifo_GetLength(aPacketFifoId id) {
    FifoRef fifo = sGetFifo(id);
    if (!fifo)
        return 0;
    std::lock_guard lock(fifo->lock);
    return fifo->packets.size();
}

aErr aPacketFifo_Put(aPacketFifoId id, const aPacket *packet) {
    if (!aVALIDPACKET(packet))
        return aErrParam;
    FifoRef fifo = sGetFifo(id);
    if (!fifo)
        return aErrParam;
    // Copied before the lock is taken, so the lock covers only the queue change.
    PacketPtr copy(aPacket_Copy(packet));
    if (!copy)
        return aErrParam;
    {
        std::lock_guard lock(fifo->lock);
        if (!fifo->alive)
            return aErrParam;
        const int64_t elementId = fifo->nextId++;
        try {
            fifo->packets.emplace_back(std::move(copy), elementId);
        } catch (const std::bad_alloc &) {
            return aErrResource;
        }
        fifo->syncWindow();
        // E.g. with capacity C, the put that makes C+1 packets empties the queue, the new packet
        // included, and still returns aErrNone without waking waiters.
        if (fifo->packets.size() > aPACKETFIFO_CAPACITY) {
            // A consumer this far behind has lost track anyway; start over.
            fifo->clearAndSyncWindow();
            return aErrNone;
        }
    }
    fifo->changed.notify_all();
    return aErrNone;
}

aPacket *aPacketFifo_Get(aPacketFifoId id) {
    FifoRef fifo = sGetFifo(id);
    if (!fifo)
        return nullptr;
    std::lock_guard lock(fifo->lock);
    if (fifo->packets.empty())
        return nullptr;
    return sStealPacketFromFifo(*fifo, fifo->packets.begin());
}

aPacket *aPacketFifo_Await(aPacketFifoId id, uint32_t timeoutMs) {
    const auto deadline = sDeadline(timeoutMs);
    FifoRef fifo = sGetFifo(id);
    if (!fifo)
        return nullptr;
    std::unique_lock lock(fifo->lock);
    // Null on timeout or when destroyed while waiting; the deadline is taken before the lookup, so
    // the lookup counts against it.
    fifo->changed.wait_until(lock, deadline, [&] { return !fifo->packets.empty() || !fifo->alive; });
    if (!fifo->alive || fifo->packets.empty())
        return nullptr;
    return sStealPacketFromFifo(*fifo, fifo->packets.begin());
}

aPacket *aPacketFifo_AwaitWhile(aPacketFifoId id, const std::atomic<bool> &keepWaiting) {
    FifoRef fifo = sGetFifo(id);
    if (!fifo)
        return nullptr;
    std::unique_lock lock(fifo->lock);
    // keepWaiting is read only when the waiter wakes, so whoever clears it must then call
    // aPacketFifo_Wake.
    fifo->changed.wait(lock, [&] { return !fifo->packets.empty() || !fifo->alive || !keepWaiting; });
    if (!fifo->alive || fifo->packets.empty())
        return nullptr;
    return sStealPacketFromFifo(*fifo, fifo->packets.begin());
}

void aPacketFifo_Wake(aPacketFifoId id) {
    FifoRef fifo = sGetFifo(id);
    if (!fifo)
        return;
    // Under the lock, so a waiter between testing its flag and sleeping cannot miss this.
    { std::lock_guard lock(fifo->lock); }
    fifo->changed.notify_all();
}

aPacket *aPacketFifo_GetFirst(aPacketFifoId id, aPacketFilterProc procedure, void *reference) {
    if (!procedure)
        return nullptr;
    FifoRef fifo = sGetFifo(id);
    if (!fifo)
        return nullptr;
    std::lock_guard lock(fifo->lock);
    // The filter runs while the FIFO's lock is held, so it must not call into this FIFO.
    for (auto it = fifo->packets.begin(); it != fifo->packets.end(); ++it)
        if (procedure(it->getPacket(), reference))
            return sStealPacketFromFifo(*fifo, it);
    return nullptr;
}

aPacket *aPacketFifo_GetFirstAfter(aPacketFifoId id, aPacketFilterProc procedure, void *reference, int64_t *cursor) {
    if (!procedure || !cursor)
        return nullptr;
    FifoRef fifo = sGetFifo(id);
    if (!fifo)
        return nullptr;
    std::lock_guard lock(fifo->lock);
    for (auto it = fifo->packets.begin(); it != fifo->packets.end(); ++it) {
        // E.g. ids 5, 6 and 7 with cursor 5: 6 is rejected and 7 accepted, so the cursor ends at 7
        // and 7 is taken. Rejected ids move the cursor too, so across calls each id is examined
        // once.
        if (it->getId() <= *cursor)
            continue;
        *cursor = it->getId();
        if (procedure(it->getPacket(), reference))
            return sStealPacketFromFifo(*fifo, it);
    }
    return nullptr;
}

aPacket *aPacketFifo_AwaitFirst(aPacketFifoId id, aPacketFilterProc procedure, void *reference, uint32_t timeoutMs) {
    const auto deadline = sDeadline(timeoutMs);
    if (!procedure)
        return nullptr;
    FifoRef fifo = sGetFifo(id);
    if (!fifo)
        return nullptr;
    std::unique_lock lock(fifo->lock);
    // Starting below windowStart makes every packet queued on entry eligible; later scans skip ids
    // already rejected and look only at new ones.
    int64_t lastExamined = fifo->windowStart - 1;
    // An index, not an iterator: puts while we wait would invalidate an iterator.
    size_t match = 0;
    bool found = false;
    auto scan = [&] {
        for (size_t i = 0; i < fifo->packets.size(); ++i) {
            const SerialPacket &element = fifo->packets[i];
            if (element.getId() <= lastExamined)
                continue;
            lastExamined = element.getId();
            if (procedure(element.getPacket(), reference)) {
                match = i;
                found = true;
                return true;
            }
        }
        return false;
    };
    // The scan runs before the first sleep and after each wake, under the lock, so `match` still
    // indexes the same element when it is taken.
    fifo->changed.wait_until(lock, deadline, [&] { return !fifo->alive || scan(); });
    if (!fifo->alive || !found)
        return nullptr;
    return sStealPacketFromFifo(*fifo, fifo->packets.begin() + static_cast<std::ptrdiff_t>(match));
}

size_t aPacketFifo_DrainPackets(aPacketFifoId id, aPacketFilterProc procedure, void *reference) {
    if (!procedure)
        return 0;
    FifoRef fifo = sGetFifo(id);
    if (!fifo)
        return 0;
    std::lock_guard lock(fifo->lock);
    const size_t before = fifo->packets.size();
    // stable_partition keeps the remaining packets in their order; the matched ones, moved to the
    // end, are erased and destroyed by the deleter, and their number is returned.
    auto keepEnd = std::stable_partition(fifo->packets.begin(), fifo->packets.end(),
                                         [&](const SerialPacket &p) { return !procedure(p.getPacket(), reference); });
    fifo->eraseAndSyncWindow(keepEnd, fifo->packets.end());
    return before - fifo->packets.size();
}
