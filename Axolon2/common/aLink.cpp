// The link engine: creation, start and stop, synchronisation, and the reading
// and writing threads of each link.
//
// Lock order: the table lock (aLinkManagerInternal.cpp) is taken alone, for one
// lookup or change. A link's `userFilterLock` and `packetLogLock` are leaves:
// nothing else is locked while either is held, except that the user filter runs
// under `userFilterLock` and must not call back into this link. `writeLock` is
// held around a stream write; under it only `packetLogLock` and the FIFO locks
// (inside aPacketFifo_ calls) are taken. `readLock` (the reading role) is held
// while the stream is read and packets assembled; under it the filter, log and
// FIFO locks are taken, and `writeLock` only when the link is torn down. FIFO
// locks are only taken inside the aPacketFifo_ calls.
#include "aLink.h"

#include "aDefs.h"
#include "aLinkManagerInternal.h"
#include "aStreamsocket.h"
#include "aTime.h"
#include "unix_streamserial.h"
#include "unix_streamusb.h"

#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kStartWait = std::chrono::milliseconds(2000); // threads must be up by then
constexpr auto kSyncWait = std::chrono::milliseconds(2000);  // a device must answer by then
constexpr int kProbesPerRound = 6;
constexpr auto kReadErrorPause = std::chrono::milliseconds(100);
// The reading thread's longest sleep on the stream when it has no wake-up descriptor.
constexpr int kUnwakeableSleepMs = 10;
// The reading thread stays aside while callers read their replies, and this long after the
// last one, so a caller that sends its next request at once finds the role free.
constexpr auto kAsideLinger = std::chrono::milliseconds(5);
// A caller that cannot have the reading role tries again after this long, having looked
// for its reply in the inbound FIFO.
constexpr auto kRoleRetry = std::chrono::milliseconds(1);
constexpr size_t kBatchSize = 4096;
constexpr size_t kBatchRoom = 30; // the largest packet: batches take more while this fits
// While synchronising, a quiet stream starts a new round only after this long:
// the stream may report "nothing yet" every few milliseconds, and the answers
// to one round must not be cut short by the next.
constexpr auto kSyncRoundInterval = std::chrono::milliseconds(250);

struct PacketDeleter {
    void operator()(aPacket *p) const { aPacket_Destroy(&p); }
};
using PacketPtr = std::unique_ptr<aPacket, PacketDeleter>;

// Every packet for the writing thread goes through here, so `unsent` counts it.
aErr sPutOut(aLinkRecord *link, const aPacket *p) {
    ++link->unsent;
    const aErr err = aPacketFifo_Put(link->outFifo, p);
    if (err != aErrNone)
        --link->unsent;
    return err;
}

aErr sQueue(aLinkRecord *link, uint8_t address, uint8_t length, const uint8_t *data) {
    static const uint8_t kNone[1] = {0};
    PacketPtr p(aPacket_CreateWithData(address, length, length ? data : kNone));
    if (!p)
        return aErrMemory;
    return sPutOut(link, p.get());
}

aErr sQueueForceRoute(aLinkRecord *link, uint8_t value) { return sQueue(link, cmdFORCEROUTE, 1, &value); }

void sLogPacket(aLinkRecord *link, uint8_t direction, const aPacket *p) {
    std::lock_guard lock(link->packetLogLock);
    if (!link->packetLog)
        return;
    uint8_t bytes[aPACKET_MAXBYTES];
    size_t n = 0;
    if (aPacket_GetBytes(p, bytes, sizeof bytes, &n) == aErrNone)
        aPacketLog_Put(link->packetLog, direction, static_cast<uint8_t>(n), bytes);
}

// Wakes whoever waits for a change of status, running or the ready flags. The empty critical
// section orders the change before the wake-up for a waiter testing it under the lock.
void sNotify(aLinkRecord *link) {
    { std::lock_guard lock(link->statusLock); }
    link->statusChanged.notify_all();
}

void sSetStatus(aLinkRecord *link, uint32_t status) {
    if (link->status.exchange(status) != status)
        sNotify(link);
}

template <typename Predicate> bool sAwait(aLinkRecord *link, std::chrono::milliseconds timeout, Predicate done) {
    std::unique_lock lock(link->statusLock);
    return link->statusChanged.wait_for(lock, timeout, done);
}

// Wakes whoever sleeps on the eventfd `fd` (and keeps it readable until cleared).
void sSignal(int fd) {
    if (fd < 0)
        return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

void sClearSignal(int fd) {
    if (fd < 0)
        return;
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
}

void sWakeReader(aLinkRecord *link) { sSignal(link->wakeFd); }
void sClearWake(aLinkRecord *link) { sClearSignal(link->wakeFd); }

// --- reading side ---

void sStartSync(aLinkRecord *link) {
    const auto now = Clock::now();
    const bool syncing = link->status == kLinkStateSyncing && link->syncState != kSyncStateIdle;
    sSetStatus(link, kLinkStateSyncing);
    aPacket_Reset(link->inPacket);
    if (syncing && now - link->syncRoundStart < kSyncRoundInterval) {
        // The last probes went out moments ago and their answers are still
        // coming: wait for the next one instead of probing again. Probing for
        // every stray byte would let a device that answers wrongly (an odd
        // address, say) multiply the probes without bound.
        link->syncState = kSyncStateByte1;
        return;
    }
    link->syncState = kSyncStateStart;
    link->syncRoundStart = now;
    aErr err = aErrNone;
    for (int i = 0; i < kProbesPerRound; ++i)
        err = sQueue(link, addrWHOAREYOU, 0, nullptr);
    if (err == aErrNone)
        link->syncState = kSyncStateByte1;
}

void sSyncByte(aLinkRecord *link, uint8_t byte) {
    switch (link->syncState) {
    case kSyncStateByte1:
        if (byte != 0 && (byte & 1) == 0) {
            link->syncAddress = byte;
            link->syncState = kSyncStateByte2;
        } else {
            sStartSync(link);
        }
        break;
    case kSyncStateByte2:
        link->syncState = byte == 0 ? kSyncStateByte3 : kSyncStateStart;
        break;
    case kSyncStateByte3:
        link->syncState = byte == link->syncAddress ? kSyncStateByte4 : kSyncStateStart;
        break;
    case kSyncStateByte4:
        if (byte == 0) {
            link->syncState = kSyncStateIdle;
            aPacket_Reset(link->inPacket);
            sSetStatus(link, kLinkStateRunning);
        } else {
            link->syncState = kSyncStateStart;
        }
        break;
    default:
        sStartSync(link);
        break;
    }
}

// Answers a device heartbeat [0x00, v] with [0x00, v + 2]. False when the
// packet is not a heartbeat (or one cannot be answered now): pass it on.
bool sHandleHBBackChannel(aLinkRecord *link, const aPacket *p) {
    if (p->length != 2 || p->data[0] != cmdHEARTBEAT)
        return false;
    if (link->hbState >= 2)
        return false;
    const uint8_t v = p->data[1];
    if (v == 0)
        link->hbState = 2;
    else if (v == 1)
        link->hbState = 3;
    const uint8_t answer[2] = {cmdHEARTBEAT, static_cast<uint8_t>(v + 2)};
    sQueue(link, p->address, 2, answer);
    link->hbState = 0;
    return true;
}

aErr sHandlePacket(aLinkRecord *link) {
    aPacket *p = link->inPacket;
    sLogPacket(link, kPacketLogReceived, p);
    bool consumed = false;
    {
        std::lock_guard lock(link->userFilterLock);
        if (link->userFilter)
            consumed = link->userFilter(p, link->userFilterRef);
    }
    aErr err = aErrNone;
    if (!consumed && !sHandleHBBackChannel(link, p))
        err = aPacketFifo_Put(link->inFifo, p);
    aPacket_Reset(p);
    return err;
}

// A quiet stream in an error state, or in a synchronisation whose answers
// stopped coming, starts a new round.
void sOnQuiet(aLinkRecord *link) {
    const uint32_t status = link->status;
    if (status == kLinkStateIOError ||
        (status == kLinkStateSyncing &&
         (link->syncState == kSyncStateIdle || Clock::now() - link->syncRoundStart >= kSyncRoundInterval)))
        sStartSync(link);
}

// How long the reading thread may sleep on a quiet stream before sOnQuiet has
// work: while the link runs normally, until input or a wake-up (-1).
int sQuietSleepMs(aLinkRecord *link) {
    const uint32_t status = link->status;
    if (status == kLinkStateIOError || (status == kLinkStateSyncing && link->syncState == kSyncStateIdle))
        return 0;
    if (status == kLinkStateSyncing) {
        const auto left = kSyncRoundInterval - (Clock::now() - link->syncRoundStart);
        return left.count() <= 0 ? 0 : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    return link->wakeFd >= 0 ? -1 : kUnwakeableSleepMs;
}

enum class ReadStep { Quiet, Read, Failed };

// Sleeps up to `sleepMs` (or until `wakeFd` fires) for input, then reads one
// byte and feeds it to the synchronisation or the packet being assembled. A
// transport without a wait operation waits in its own `get` (USB: the
// transfer's time-out), so it is simply read. Caller holds readLock.
ReadStep sReadStep(aLinkRecord *link, int wakeFd, int sleepMs) {
    if (aStream_Wait(link->stream, wakeFd, sleepMs) == aErrNotReady)
        return ReadStep::Quiet;
    uint8_t byte = 0;
    const aErr err = aStream_Read(link->stream, &byte, 1);
    const uint32_t status = link->status;
    if (err == aErrNotReady) {
        sOnQuiet(link);
        return ReadStep::Read;
    }
    if (err != aErrNone) {
        sSetStatus(link, kLinkStateIOError);
        return ReadStep::Failed;
    }
    if (status == kLinkStateSyncing) {
        sSyncByte(link, byte);
        return ReadStep::Read;
    }
    if (aPacket_AddByte(link->inPacket, byte) != aErrNone || (link->inPacket->address & 1)) {
        sStartSync(link); // out of step with the device
        return ReadStep::Read;
    }
    if (aPacket_IsComplete(link->inPacket) && sHandlePacket(link) != aErrNone)
        sSetStatus(link, kLinkStatePacketError);
    return ReadStep::Read;
}

int64_t sTicks(Clock::time_point t) { return t.time_since_epoch().count(); }

// While callers read, the reading thread waits in steps of the linger time (so
// no caller has to wake it when it leaves) and takes the role back once none
// has wanted it for that long, or at once when the link leaves status 2:
// callers read only then, and recovery (reconnecting, synchronising) is the
// reading thread's. Caller does not hold readLock.
void sStandAside(aLinkRecord *link) {
    link->readerAside = true;
    auto mustRead = [&] { return !link->running || link->status != kLinkStateRunning; };
    while (!mustRead()) {
        sAwait(link, kAsideLinger, mustRead);
        const Clock::duration sinceLast(sTicks(Clock::now()) - link->lastDirectRead);
        if (link->directReaders == 0 && sinceLast >= kAsideLinger)
            break;
    }
    link->readerAside = false;
}

void sInPipeProcess(void *argument) {
    auto *link = static_cast<aLinkRecord *>(argument);
    std::unique_lock role(link->readLock);
    link->hbState = 0;
    link->syncAddress = 1;
    link->syncState = kSyncStateIdle;
    sSetStatus(link, kLinkStateRunning);
    link->inReady = true;
    sNotify(link);
    if (link->syncOnStart) {
        // A USB read may wait a while for bytes that only the probes bring: probe first.
        sAwait(link, kSyncWait, [&] { return link->status == kLinkStateSyncing || !link->running; });
        if (link->running && link->status == kLinkStateSyncing)
            sStartSync(link);
    }
    while (link->running) {
        // readerAside is clear here, so a caller that wants the role after this test wakes us.
        if (link->directReaders > 0 && link->status == kLinkStateRunning) {
            role.unlock();
            sStandAside(link);
            role.lock();
            continue;
        }
        switch (sReadStep(link, link->wakeFd, sQuietSleepMs(link))) {
        case ReadStep::Quiet:
            sClearWake(link);
            sOnQuiet(link);
            break;
        case ReadStep::Failed:
            role.unlock();
            sAwait(link, kReadErrorPause, [&] { return !link->running; });
            role.lock();
            break;
        case ReadStep::Read:
            break;
        }
    }
}

// A caller waiting for a reply reads the stream itself while the reading
// thread stands aside: the reply then wakes the caller straight from the
// socket, as it would a plain socket client, instead of waking the reading
// thread, which would wake the caller through the FIFO, a second hand-off per
// reply. Packets that are not the caller's reply go where the reading thread
// would put them. Only for streams the caller can sleep on (not USB, whose
// reads block in the transfer).
aPacket *sAwaitReading(aLinkRecord *link, aPacketFilterProc procedure, void *reference, Clock::time_point deadline) {
    if (!link->running || link->status != kLinkStateRunning)
        return nullptr;
    ++link->directReaders;
    if (!link->readerAside)
        sWakeReader(link); // it may sleep on the stream, holding the role
    aPacket *found = nullptr;
    int64_t examined = -1; // each packet is offered to the procedure once during this wait
    while (link->running && link->status == kLinkStateRunning) {
        found = aPacketFifo_GetFirstAfter(link->inFifo, procedure, reference, &examined);
        const auto now = Clock::now();
        if (found || now >= deadline)
            break;
        std::unique_lock role(link->readLock, std::defer_lock);
        if (!role.try_lock_for(std::min<Clock::duration>(deadline - now, kRoleRetry)))
            continue; // another reader has it; what it reads for us lands in the FIFO
        const int leftMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
        // Until a packet is complete (then the FIFO is looked at again) or the stream is quiet.
        while (link->running && link->status == kLinkStateRunning &&
               sReadStep(link, link->stopFd, leftMs) == ReadStep::Read && link->inPacket->address != 0) {
        }
    }
    link->lastDirectRead = sTicks(Clock::now());
    --link->directReaders;
    // The link left status 2 during the wait (a lost connection, a stop): wait out the time on
    // the inbound FIFO, as a caller that had been waiting there all along would. Callers time
    // their retries by it (a device that leaves as it answers and comes back).
    const auto now = Clock::now();
    if (!found && now < deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        found = aPacketFifo_AwaitFirst(link->inFifo, procedure, reference, static_cast<uint32_t>(left));
    }
    return found;
}

// --- writing side ---

void sWritePacket(aLinkRecord *link, PacketPtr first) {
    uint8_t batch[kBatchSize];
    size_t used = 0;
    int packets = 1;
    aPacket_GetBytes(first.get(), batch, sizeof batch, &used);
    std::lock_guard lock(link->writeLock);
    if (link->pooled) {
        while (kBatchSize - used >= kBatchRoom) {
            PacketPtr next(aPacketFifo_Get(link->outFifo));
            if (!next)
                break;
            size_t n = 0;
            aPacket_GetBytes(next.get(), batch + used, kBatchSize - used, &n);
            used += n;
            ++packets;
        }
    }
    aStream_Write(link->stream, batch, used); // a failed write loses the packets
    sLogPacket(link, kPacketLogSent, first.get());
    link->unsent -= packets;
}

// A caller whose packet would be the only one waiting writes it itself, as the writing thread
// would, saving a hand-off to that thread and back per request: a request and its reply then
// cost one wake-up of this process (the reply's) rather than two. Pooled links keep queueing,
// so packets put together still go out in one batch. False when the packet must be queued.
bool sWriteDirectly(aLinkRecord *link, const aPacket *p) {
    if (link->pooled || !link->running || link->status != kLinkStateRunning)
        return false;
    std::unique_lock lock(link->writeLock, std::try_to_lock);
    // `running` again under the lock: the stream goes only after a stop, under this lock.
    if (!lock.owns_lock() || link->unsent != 0 || !link->running)
        return false;
    uint8_t bytes[aPACKET_MAXBYTES];
    size_t n = 0;
    if (aPacket_GetBytes(p, bytes, sizeof bytes, &n) != aErrNone)
        return false;
    aStream_Write(link->stream, bytes, n); // a failed write loses the packet, as when queued
    sLogPacket(link, kPacketLogSent, p);
    return true;
}

void sOutPipeProcess(void *argument) {
    auto *link = static_cast<aLinkRecord *>(argument);
    link->outReady = true;
    sNotify(link);
    // Asleep until a packet or a stop (aPacketFifo_Wake) comes: an idle link costs nothing.
    while (link->running) {
        PacketPtr p(aPacketFifo_AwaitWhile(link->outFifo, link->running));
        if (p)
            sWritePacket(link, std::move(p));
    }
    // Send what is still queued, the stop's force-route packet included: it is
    // queued right after `running` clears, so wait for it to be there.
    while (PacketPtr p{aPacketFifo_AwaitWhile(link->outFifo, link->stopPacketPending)})
        sWritePacket(link, std::move(p));
}

} // namespace

// --- life cycle ---

aLinkRecord::~aLinkRecord() {
    if (wakeFd >= 0)
        ::close(wakeFd);
    if (stopFd >= 0)
        ::close(stopFd);
}

uint32_t aLink_Init(uint32_t linkId, aStream *stream) {
    aLinkShared link = aLinkTable_GetLink(linkId);
    if (!link)
        return 0;
    link->magic = aLINK_MAGIC;
    link->linkId = linkId;
    link->running = false;
    link->stream = stream;
    link->status = stream ? kLinkStateStopped : kLinkStateInvalid;
    link->inFifo = aPacketFifo_Create();
    link->outFifo = aPacketFifo_Create();
    link->inReady = false;
    link->outReady = false;
    link->hbState = 0;
    link->pooled = false;
    link->unsent = 0;
    link->inPacket = aPacket_Create();
    if (link->wakeFd < 0)
        link->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (link->stopFd < 0)
        link->stopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    link->readsDirectly = stream && stream->wait && link->wakeFd >= 0 && link->stopFd >= 0;
    if (!link->inFifo || !link->outFifo || !link->inPacket)
        return 0;
    return linkId;
}

aErr aLink_Start(uint32_t linkId) {
    aLinkShared link = aLinkTable_GetLink(linkId);
    if (!link || link->magic != aLINK_MAGIC)
        return aErrParam;
    if (link->running)
        return aErrNone;
    link->running = true;
    sSetStatus(link.get(), kLinkStateStarting);
    link->hbState = 0;
    link->inReady = false;
    link->outReady = false;
    link->stopPacketPending = true;
    sClearWake(link.get());
    sClearSignal(link->stopFd);
    link->inThread = aThread_Create(sInPipeProcess, link.get());
    if (link->inThread)
        link->outThread = aThread_Create(sOutPipeProcess, link.get());
    if (!link->inThread || !link->outThread)
        return aErrResource;
    // Up once both threads have begun; the reading thread may already have
    // moved on from "running" to a synchronisation round when the device
    // greeted us with stray bytes, which is no reason to wait or to fail.
    auto up = [&] { return link->inReady && link->outReady && link->status != kLinkStateStarting; };
    if (!sAwait(link.get(), kStartWait, up))
        return aErrIndexRange;
    return sQueueForceRoute(link.get(), 1);
}

aErr aLink_Stop(aLinkRecord *link) {
    if (!link)
        return aErrParam;
    const uint32_t status = link->status;
    if (status == kLinkStateStopped || status == kLinkStateStopping)
        return aErrNone;
    sSetStatus(link, kLinkStateStopping);
    link->running = false;
    sNotify(link);
    sWakeReader(link);
    sSignal(link->stopFd);
    if (!link->inThread && !link->outThread)
        return aErrNone;
    if (link->outThread)
        sQueueForceRoute(link, 0);
    link->stopPacketPending = false;
    aPacketFifo_Wake(link->outFifo); // also when the force-route packet could not be queued
    aErr err = aErrNone;
    if (link->inThread && aThread_Destroy(&link->inThread) != aErrNone)
        err = aErrUnknown;
    if (link->outThread && aThread_Destroy(&link->outThread) != aErrNone)
        err = aErrUnknown;
    link->inReady = false;
    link->outReady = false;
    {
        std::lock_guard role(link->readLock); // a caller may still be reading
        aPacket_Reset(link->inPacket);
        link->hbState = 0;
    }
    sSetStatus(link, kLinkStateStopped);
    return err;
}

aErr aLink_Sync(uint32_t linkId) {
    aLinkShared link = aLinkTable_GetLink(linkId);
    if (!link || link->magic != aLINK_MAGIC)
        return aErrParam;
    sSetStatus(link.get(), kLinkStateSyncing);
    sWakeReader(link.get()); // it may sleep on a quiet stream
    const bool synced = sAwait(link.get(), kSyncWait, [&] { return link->status == kLinkStateRunning; });
    const aErr err = synced ? aErrNone : aErrNotReady;
    // Drop probes not sent yet and the answers to probes after the second.
    link->unsent -= static_cast<int>(aPacketFifo_DrainPackets(
        link->outFifo, [](const aPacket *, void *) { return true; }, nullptr));
    aTime_MSSleep(100);
    aPacketFifo_DrainPackets(
        link->inFifo, [](const aPacket *, void *) { return true; }, nullptr);
    return err;
}

namespace {

void sFreeLink(aLinkRecord *link) {
    {
        std::lock_guard lock(link->userFilterLock);
        link->userFilter = nullptr;
        link->userFilterRef = nullptr;
    }
    aLink_Stop(link);
    // The record keeps the ids of its FIFOs: another user may still read them
    // and is then answered as for any unknown FIFO (ids are never reused).
    aPacketFifoId in = link->inFifo, out = link->outFifo;
    aPacketFifo_Destroy(&in);
    aPacketFifo_Destroy(&out);
    std::lock_guard role(link->readLock); // a caller's read ends first (the stop woke it)
    aPacket_Destroy(&link->inPacket);
    {
        std::lock_guard lock(link->packetLogLock);
        aPacketLog_Destroy(&link->packetLog);
    }
    if (link->stream) {
        std::lock_guard lock(link->writeLock); // a caller's own write of a packet ends first
        aStream_Destroy(&link->stream);
    }
    link->magic = 0;
}

} // namespace

aErr aLink_Destroy(uint32_t *linkId) {
    if (!linkId)
        return aErrParam;
    bool known = false;
    aLinkShared link = aLinkTable_ReleaseUser(*linkId, &known);
    *linkId = 0;
    if (!known)
        return aErrParam;
    if (link)
        sFreeLink(link.get());
    return aErrNone;
}

uint32_t aLink_CreateFromStream(int32_t serialNumber, int32_t identifier1, int32_t identifier2, int type,
                                aStream *stream, aErr streamErr, bool sync) {
    const uint32_t existing = aLinkTable_AddUserByIdentifier(serialNumber, type);
    if (existing) {
        if (stream)
            aStream_Destroy(&stream);
        return existing;
    }
    uint32_t id = aLinkTable_Create(serialNumber, identifier1, identifier2, type);
    if (!id) {
        if (stream)
            aStream_Destroy(&stream);
        return 0;
    }
    aErr err = stream ? aErrNone : (streamErr != aErrNone ? streamErr : aErrConnection);
    if (aLink_Init(id, stream) != id && err == aErrNone)
        err = aErrConnection;
    if (!stream && err == aErrNone)
        err = aErrConnection;
    if (err == aErrNone) {
        aLinkTable_ChangeUseCount(id, 1);
        if (sync)
            aLinkTable_GetLink(id)->syncOnStart = true;
        err = aLink_Start(id);
        if (err == aErrNone && sync)
            err = aLink_Sync(id);
    }
    if (err != aErrNone) {
        aLink_Destroy(&id);
        return 0;
    }
    return id;
}

uint32_t aLink_CreateUSB(uint32_t serialNumber) {
    const uint32_t existing = aLinkTable_AddUserByIdentifier(static_cast<int32_t>(serialNumber), kLinkTypeUSB);
    if (existing)
        return existing;
    aStream *stream = nullptr;
    const aErr err = aStream_CreateUSB(serialNumber, &stream);
    return aLink_CreateFromStream(static_cast<int32_t>(serialNumber), static_cast<int32_t>(serialNumber), 0,
                                  kLinkTypeUSB, stream, err, true);
}

uint32_t aLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint16_t port) {
    // Shared by serial number: a second user of the device must not open a
    // second connection.
    const uint32_t existing = aLinkTable_AddUserByIdentifier(static_cast<int32_t>(serialNumber), kLinkTypeTCPIP);
    if (existing)
        return existing;
    aStream *stream = nullptr;
    const aErr err = aStream_CreateSocket(address, port, &stream);
    return aLink_CreateFromStream(static_cast<int32_t>(serialNumber), static_cast<int32_t>(address), port,
                                  kLinkTypeTCPIP, stream, err, false);
}

uint32_t aLink_CreateSerial(uint32_t serialNumber, const char *portName, uint32_t baudRate) {
    static const uint32_t kRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    int index = -1;
    for (int i = 0; i < 8; ++i)
        if (kRates[i] == baudRate)
            index = i;
    if (index < 0 || !portName)
        return 0;
    const uint32_t existing = aLinkTable_AddUserByIdentifier(static_cast<int32_t>(serialNumber), kLinkTypeSerial);
    if (existing)
        return existing;
    aStream *stream = nullptr;
    const aErr err = aStream_CreateSerial_Packetized(portName, index, 0, 0, 0, &stream);
    return aLink_CreateFromStream(static_cast<int32_t>(serialNumber), 0, 0, kLinkTypeSerial, stream, err, false);
}

uint32_t aLink_AwaitStatus(uint32_t linkId, uint32_t wanted, uint32_t timeoutMs) {
    aLinkShared link = aLinkTable_GetLink(linkId);
    if (!link)
        return kLinkStateInvalid;
    sAwait(link.get(), std::chrono::milliseconds(timeoutMs), [&] { return link->status == wanted; });
    return link->status;
}

uint32_t aLink_GetStatus(uint32_t linkId) {
    aLinkShared link = aLinkTable_GetLink(linkId);
    return link ? link->status.load() : static_cast<uint32_t>(kLinkStateInvalid);
}

// --- packets ---

aErr aLink_PutPacket(uint32_t linkId, const aPacket *packet) {
    aLinkShared link = aLinkTable_GetLink(linkId);
    if (!link || link->magic != aLINK_MAGIC)
        return aErrParam;
    if (aVALIDPACKET(packet) && sWriteDirectly(link.get(), packet))
        return aErrNone;
    return sPutOut(link.get(), packet);
}

aErr aLink_PutPackets(uint32_t linkId, const aPacket *const *packets, size_t count) {
    aLinkShared link = aLinkTable_GetLink(linkId);
    if (!link || link->magic != aLINK_MAGIC || (packets == nullptr && count > 0))
        return aErrParam;
    // The writing thread batches under this lock: held here, it waits until all are queued
    // rather than sending the first alone (on USB, a bus frame more for the rest).
    std::lock_guard lock(link->writeLock);
    for (size_t i = 0; i < count; ++i) {
        const aErr err = sPutOut(link.get(), packets[i]);
        if (err != aErrNone)
            return err;
    }
    return aErrNone;
}

aPacket *aLink_GetPacket(uint32_t linkId) {
    aLinkShared link = aLinkTable_GetLink(linkId);
    return link ? aPacketFifo_Get(link->inFifo) : nullptr;
}

aPacket *aLink_AwaitPacket(uint32_t linkId, uint32_t timeoutMs) {
    aLinkShared link = aLinkTable_GetLink(linkId);
    return link ? aPacketFifo_Await(link->inFifo, timeoutMs) : nullptr;
}

aPacket *aLink_GetFirst(uint32_t linkId, aPacketFilterProc procedure, void *reference) {
    aLinkShared link = aLinkTable_GetLink(linkId);
    return link ? aPacketFifo_GetFirst(link->inFifo, procedure, reference) : nullptr;
}

aPacket *aLink_AwaitFirst(uint32_t linkId, aPacketFilterProc procedure, void *reference, uint32_t timeoutMs) {
    aLinkShared link = aLinkTable_GetLink(linkId);
    if (!link)
        return nullptr;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (link->readsDirectly)
        return sAwaitReading(link.get(), procedure, reference, deadline);
    aPacket *found = nullptr;
    while (!found && link->running && link->status == kLinkStateRunning) {
        const auto now = Clock::now();
        if (now >= deadline)
            break;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        found = aPacketFifo_AwaitFirst(link->inFifo, procedure, reference, static_cast<uint32_t>(left));
    }
    return found;
}

size_t aLink_DrainPackets(uint32_t linkId, aPacketFilterProc procedure, void *reference) {
    aLinkShared link = aLinkTable_GetLink(linkId);
    return link ? aPacketFifo_DrainPackets(link->inFifo, procedure, reference) : 0;
}

aErr aLink_InstallUserPacketFilter(uint32_t linkId, aPacketFilterProc procedure, void *reference) {
    aLinkShared link = aLinkTable_GetLink(linkId);
    if (!link || link->magic != aLINK_MAGIC)
        return aErrParam;
    std::lock_guard lock(link->userFilterLock);
    link->userFilter = procedure;
    link->userFilterRef = procedure ? reference : nullptr;
    return aErrNone;
}

aErr aLink_EnablePooledPackets(uint32_t linkId, bool on) {
    aLinkShared link = aLinkTable_GetLink(linkId);
    if (!link || link->magic != aLINK_MAGIC)
        return aErrParam;
    link->pooled = on;
    return aErrNone;
}

aErr aLink_ForceRoute(uint32_t linkId, uint8_t value) {
    aLinkShared link = aLinkTable_GetLink(linkId);
    if (!link)
        return aErrNotFound;
    if (link->magic != aLINK_MAGIC)
        return aErrParam;
    return sQueueForceRoute(link.get(), value);
}
