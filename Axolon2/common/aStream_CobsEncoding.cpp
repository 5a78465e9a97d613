/*
 * Wraps another transport in COBS framing and keeps the state of both directions in one
 * CobsStream, passed to aStream_Create as `ref`. On reading, get pulls one inner byte per call
 * into rxFrame until a zero delimiter arrives. It then decodes and checks the frame and hands out
 * the address, length and data one byte per call. On writing, write feeds bytes to an aPacket
 * assembler. Each packet that completes is given a CRC, encoded and sent as one frame through the
 * inner write. Only get and wait touch the rx fields, and only write and its send touch the tx
 * fields.
 */
#include "aStream_CobsEncoding.h"

#include "aPacket.h"
#include "cobs.h"
#include "crc8.h"

#include <cstring>
#include <new>

namespace {

constexpr uint16_t kCobsMagic = 0xC0B5;
// With 27 data bytes, address, length and CRC make 30 raw bytes. COBS adds one overhead byte,
// giving 31, and the delimiter fills the 32nd slot.
constexpr size_t kMaxBody = 31;   // encoded bytes of the largest frame, delimiter excluded
constexpr size_t kFrameSize = 32; // body plus delimiter

struct CobsStream {
    aStreamGetProc innerGet = nullptr;
    aStreamPutProc innerPut = nullptr;
    aStreamWriteProc innerWrite = nullptr;
    aStreamDeleteProc innerDelete = nullptr;
    aStreamWaitProc innerWait = nullptr;
    void *innerRef = nullptr;
    uint16_t magic = kCobsMagic;
    // Reading side.
    uint8_t rxFrame[kMaxBody] = {};
    size_t rxCount = 0;
    bool rxReady = false;
    size_t rxNext = 0;
    // Writing side.
    aPacket *txPacket = nullptr;
    uint8_t txFrame[kFrameSize] = {};
    size_t txLength = 0;
};

bool sIsValid(const void *ref) { return ref != nullptr && static_cast<const CobsStream *>(ref)->magic == kCobsMagic; }

aErr sCobsStreamGet(uint8_t *byte, void *ref) {
    if (!sIsValid(ref) || !byte)
        return aErrParam;
    auto *s = static_cast<CobsStream *>(ref);
    // A checked frame is handed out first. Once its last byte is gone, the state returns to
    // gathering.
    if (s->rxReady) {
        *byte = s->rxFrame[s->rxNext++];
        if (s->rxNext >= s->rxCount) {
            s->rxReady = false;
            s->rxCount = 0;
            s->rxNext = 0;
        }
        return aErrNone;
    }
    uint8_t in = 0;
    // Every inner failure, not only a missing byte, is reported as aErrNotReady.
    if (!s->innerGet || s->innerGet(&in, s->innerRef) != aErrNone)
        return aErrNotReady;
    if (in != 0) {
        // Bytes past 31 are not stored, so an overlong frame is decoded from its first 31 bytes.
        if (s->rxCount < kMaxBody)
            s->rxFrame[s->rxCount++] = in;
        return aErrNotReady;
    }
    // Back-to-back delimiters form an empty frame, which is skipped.
    if (s->rxCount == 0)
        return aErrNotReady;
    const size_t decoded = cobs_decode_inplace(s->rxFrame, s->rxCount);
    s->rxCount = 0;
    // A decoded frame is address, length, data and CRC, so its size must equal the length byte
    // plus 3. For example, 2 data bytes decode to 5 bytes with rxFrame[1] equal to 2. The CRC
    // covers every byte before it.
    if (decoded <= 2 || decoded != static_cast<size_t>(s->rxFrame[1]) + 3 ||
        !crc8_check(s->rxFrame, decoded - 1, s->rxFrame[decoded - 1]))
        return aErrPacket;
    // The CRC byte is left out of what is handed out. Even a good frame answers aErrNotReady here,
    // and its first byte comes on the next call.
    s->rxCount = decoded - 1;
    s->rxNext = 0;
    s->rxReady = true;
    return aErrNotReady;
}

// A decoded packet waiting is input at once; otherwise the wire decides.
aErr sCobsStreamWait(int wakeFd, int timeoutMs, void *ref) {
    if (!sIsValid(ref))
        return aErrParam;
    auto *s = static_cast<CobsStream *>(ref);
    if (s->rxReady)
        return aErrNone;
    return s->innerWait ? s->innerWait(wakeFd, timeoutMs, s->innerRef) : aErrMode;
}

aErr sCobsStreamSendPacket(CobsStream *s) {
    const aPacket *p = s->txPacket;
    if (p->length > aPACKET_MAXDATA - 1) {
        // 28 data bytes encode to 32, past what any receiver gathers.
        aPacket_Reset(s->txPacket);
        return aErrSize;
    }
    s->txFrame[0] = p->address;
    s->txFrame[1] = p->length;
    std::memcpy(&s->txFrame[2], p->data, p->length);
    size_t n = static_cast<size_t>(p->length) + 2;
    // Reset once the bytes are in txFrame, so the assembler can take the next packet even if the
    // write below fails.
    aPacket_Reset(s->txPacket);
    s->txFrame[n] = crc8_create(s->txFrame, n);
    ++n;
    n = cobs_encode_inplace(s->txFrame, n);
    s->txFrame[n++] = 0;
    s->txLength = n;
    // Frames go out only through the inner write. A transport with put alone gets aErrMode, and
    // the packet is gone.
    if (!s->innerWrite)
        return aErrMode;
    return s->innerWrite(s->txFrame, s->txLength, s->innerRef);
}

aErr sCobsStreamWrite(const uint8_t *bytes, size_t length, void *ref) {
    if (!sIsValid(ref) || (!bytes && length > 0))
        return aErrParam;
    auto *s = static_cast<CobsStream *>(ref);
    aErr result = aErrNone;
    // Bytes the assembler refuses are skipped and not reported.
    for (size_t i = 0; i < length; ++i) {
        if (aPacket_AddByte(s->txPacket, bytes[i]) != aErrNone) {
            // A refused length byte leaves the assembler in a state it cannot finish from.
            if (s->txPacket->address != 0 && s->txPacket->length > aPACKET_MAXDATA)
                aPacket_Reset(s->txPacket);
            continue;
        }
        if (aPacket_IsComplete(s->txPacket)) {
            const aErr err = sCobsStreamSendPacket(s);
            // A failed send is recorded, but the loop goes on, so later packets in the same buffer
            // are still sent. The last failure is what gets returned.
            if (err != aErrNone)
                result = err;
        }
    }
    return result;
}

aErr sCobsStreamPut(uint8_t byte, void *ref) {
    if (!sIsValid(ref))
        return aErrParam;
    auto *s = static_cast<CobsStream *>(ref);
    return s->innerPut ? s->innerPut(byte, s->innerRef) : aErrMode;
}

aErr sCobsStreamDelete(void *ref) {
    if (!sIsValid(ref))
        return aErrParam;
    auto *s = static_cast<CobsStream *>(ref);
    aErr err = aErrNone;
    // The inner transport is closed first, then the packet and the record are freed. The result of
    // the inner delete is returned.
    if (s->innerDelete)
        err = s->innerDelete(s->innerRef);
    aPacket_Destroy(&s->txPacket);
    s->magic = 0;
    delete s;
    return err;
}

} // namespace

aErr aStream_CreateCobsEncoding(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write, aStreamDeleteProc del,
                                void *ref, aStream **stream) {
    if (!stream)
        return aErrParam;
    *stream = nullptr;
    auto *s = new (std::nothrow) CobsStream;
    if (!s)
        return aErrMemory;
    s->txPacket = aPacket_Create();
    if (!s->txPacket) {
        delete s;
        return aErrMemory;
    }
    s->innerGet = get;
    s->innerPut = put;
    s->innerWrite = write;
    s->innerDelete = del;
    s->innerRef = ref;
    *stream = aStream_Create(sCobsStreamGet, sCobsStreamPut, sCobsStreamWrite, sCobsStreamDelete, s);
    // On this failure the inner `del` is never called, so `ref` stays with the caller.
    if (!*stream) {
        aPacket_Destroy(&s->txPacket);
        delete s;
        return aErrResource;
    }
    return aErrNone;
}

aErr aStream_CobsSetInnerWait(aStream *stream, aStreamWaitProc wait) {
    // Comparing `get` with sCobsStreamGet is what distinguishes a stream made here from any other.
    if (!aVALIDSTREAM(stream) || stream->get != sCobsStreamGet || !sIsValid(stream->ref))
        return aErrParam;
    static_cast<CobsStream *>(stream->ref)->innerWait = wait;
    // A null wait also clears the outer wait, so aStream_Wait answers aErrMode rather than calling
    // an inner wait that is not there.
    return aStream_SetWait(stream, wait ? sCobsStreamWait : nullptr);
}
