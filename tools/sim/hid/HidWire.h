#pragma once
// The wire between the hidapi test double and a virtual HID device: one Unix stream socket per
// device, messages of a 4-byte little-endian length (of what follows), a type byte and the
// payload. Header-only, so both ends write the same layout without sharing other code.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace hidwire {

enum Type : uint8_t {
    kInfoRequest = 'I', // host: describe yourself
    kInfo = 'i',        // device: vendor (2 bytes LE), product (2 bytes LE), serial number text
    kOutput = 'O',      // host: an output report, report id first
    kInput = 'N',       // device: an input report, report id first
};

inline bool writeAll(int fd, const uint8_t *data, size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

inline bool readAll(int fd, uint8_t *data, size_t n) {
    while (n > 0) {
        const ssize_t r = ::recv(fd, data, n, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        data += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

inline bool sendMessage(int fd, Type type, const uint8_t *payload, size_t n) {
    std::vector<uint8_t> m(5 + n);
    const uint32_t length = static_cast<uint32_t>(n + 1);
    for (int i = 0; i < 4; ++i)
        m[static_cast<size_t>(i)] = static_cast<uint8_t>(length >> (8 * i));
    m[4] = type;
    for (size_t i = 0; i < n; ++i)
        m[5 + i] = payload[i];
    return writeAll(fd, m.data(), m.size());
}

// Blocks for one whole message; false when the peer went.
inline bool readMessage(int fd, Type &type, std::vector<uint8_t> &payload) {
    uint8_t head[5];
    if (!readAll(fd, head, sizeof head))
        return false;
    const uint32_t length = static_cast<uint32_t>(head[0]) | static_cast<uint32_t>(head[1]) << 8 |
                            static_cast<uint32_t>(head[2]) << 16 | static_cast<uint32_t>(head[3]) << 24;
    if (length == 0 || length > (1u << 20))
        return false;
    type = static_cast<Type>(head[4]);
    payload.resize(length - 1);
    return payload.empty() || readAll(fd, payload.data(), payload.size());
}

} // namespace hidwire
