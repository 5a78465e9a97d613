#pragma once
// Inside the link library: the link record and the table of links. Not for
// the application; tests use aLink_CreateFromStream to run the engine over a
// stream of their own.
#include "aError.h"
#include "aPacket.h"
#include "aPacketDebug.h"
#include "aStream.h"
#include "aThread.h"
#include "packetfifo.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

// Link types of the table (the discovery's numbering).
enum { kLinkTypeUSB = 1, kLinkTypeTCPIP = 2, kLinkTypeSerial = 3 };

constexpr uint16_t aLINK_MAGIC = 0xCEED;

// A mutex with a timed acquisition, built on a condition variable: the thread
// sanitizer follows that, not every timed-lock call of the C library.
class aLinkRole {
  public:
    void lock() {
        std::unique_lock l(m_);
        free_.wait(l, [this] { return !held_; });
        held_ = true;
    }
    template <typename Rep, typename Period> bool try_lock_for(const std::chrono::duration<Rep, Period> &d) {
        std::unique_lock l(m_);
        if (!free_.wait_for(l, d, [this] { return !held_; }))
            return false;
        held_ = true;
        return true;
    }
    void unlock() {
        {
            std::lock_guard l(m_);
            held_ = false;
        }
        free_.notify_one();
    }

  private:
    std::mutex m_;
    std::condition_variable free_;
    bool held_ = false;
};

struct aLinkRecord {
    // Atomic, like the fields the threads share: a user that found the link may
    // still test it while its last user tears it down.
    std::atomic<uint16_t> magic{0};
    uint32_t linkId = 0;
    std::atomic<bool> running{false};
    std::atomic<uint32_t> status{0};
    aPacketFifoId inFifo = 0;
    aPacket *inPacket = nullptr; // under readLock
    aPacketFifoId outFifo = 0;
    aThreadRef inThread = nullptr;
    aThreadRef outThread = nullptr;
    std::atomic<bool> inReady{false};
    std::atomic<bool> outReady{false};
    aStream *stream = nullptr;
    uint32_t hbState = 0;                                   // under readLock
    uint32_t syncState = 0;                                 // under readLock
    uint8_t syncAddress = 0;                                // under readLock
    std::chrono::steady_clock::time_point syncRoundStart{}; // under readLock
    std::atomic<bool> stopPacketPending{false};             // from a start until the stop has queued its last packet

    std::mutex packetLogLock; // guards packetLog and packetLogSize
    aPacketLog *packetLog = nullptr;
    int32_t packetLogSize = 0;

    std::mutex userFilterLock; // guards userFilter and userFilterRef
    aPacketFilterProc userFilter = nullptr;
    void *userFilterRef = nullptr;

    std::atomic<bool> pooled{false};

    // Serialises stream writes of the writing thread and of a caller that writes its packet
    // itself (aLink_PutPacket); `unsent` counts packets queued on outFifo and not yet written.
    std::mutex writeLock;
    std::atomic<int> unsent{0};

    // Signalled when `status`, `running` or a ready flag changes, so nobody polls for them.
    std::mutex statusLock;
    std::condition_variable statusChanged;
    // Synchronised before first use: the reading thread waits for aLink_Sync before its first
    // read, so the probes go out at once rather than after a read's whole wait.
    std::atomic<bool> syncOnStart{false};

    // An eventfd that wakes the reading thread from its sleep on the stream (a stop, a
    // synchronisation asked for from outside, a caller that wants to read). -1 when none could
    // be made: the thread then sleeps in bounded steps.
    int wakeFd = -1;
    // Set by a stop until the next start: ends a caller's sleep on the stream.
    int stopFd = -1;

    // The reading role: whoever reads the stream and assembles packets holds it, the reading
    // thread or a caller of aLink_AwaitFirst that reads its reply itself (see aLink.cpp).
    aLinkRole readLock;
    std::atomic<int> directReaders{0};      // callers that want the role
    std::atomic<bool> readerAside{false};   // the reading thread has left the role to them
    std::atomic<int64_t> lastDirectRead{0}; // steady clock, when a caller last gave the role up
    bool readsDirectly = false; // set at initialisation: callers may take the role (the stream can be slept on)

    aLinkRecord() = default;
    aLinkRecord(const aLinkRecord &) = delete;
    aLinkRecord &operator=(const aLinkRecord &) = delete;
    ~aLinkRecord();
};

using aLinkShared = std::shared_ptr<aLinkRecord>;

// The table. Lock order: the table mutex covers one lookup, insert, remove or
// use-count change and is never held while a link's own locks are taken.

// A new entry with a new, zeroed link record and no users; returns its id
// (ids start at 1 and are never reused), 0 without memory.
uint32_t aLinkTable_Create(int32_t identifier0, int32_t identifier1, int32_t identifier2, int type);
// The link record of an id (kept alive for the caller), null when unknown.
aLinkShared aLinkTable_GetLink(uint32_t linkId);
// Finds the newest link of (serial number, type) and adds one user to it under
// the same lock, so it cannot be torn down in between. 0 when there is none.
uint32_t aLinkTable_AddUserByIdentifier(int32_t serialNumber, int type);
// Adds `delta` users; returns the new count, or -1 for an unknown id.
int aLinkTable_ChangeUseCount(uint32_t linkId, int delta);
// Takes one user away; when none remain, removes the entry and returns its
// link record (to be torn down by the caller). `*known` tells an unknown id.
aLinkShared aLinkTable_ReleaseUser(uint32_t linkId, bool *known);

// Runs the engine over a ready stream (owned from here on, also on failure):
// the creation steps shared by every transport. `streamErr` is the transport's
// failure when `stream` is null. With `sync`, the link is synchronised after it
// starts. Returns the link id, 0 on failure.
uint32_t aLink_CreateFromStream(int32_t serialNumber, int32_t identifier1, int32_t identifier2, int type,
                                aStream *stream, aErr streamErr, bool sync);

// Initialises a table entry's link record with a stream (or none: status 5).
uint32_t aLink_Init(uint32_t linkId, aStream *stream);

// Stops a link's threads after queueing the final force-route [0].
aErr aLink_Stop(aLinkRecord *link);
