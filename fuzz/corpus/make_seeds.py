#!/usr/bin/env python3
"""Writes the seeds of the isp, sdp, discovery and usb_read fuzz targets: one exchange each
that the host accepts, and a few that it must turn down. The input layouts are described in
fuzz/FuzzTargets.h. Run from anywhere; it rewrites only these four directories' seeds."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    os.makedirs(os.path.join(HERE, target), exist_ok=True)
    with open(os.path.join(HERE, target, name), "wb") as f:
        f.write(bytes(data))


# --- LPC ISP: flags, operations, then the ROM's bytes ---

def uu_line(data):
    def c(v):
        v &= 0x3F
        return "`" if v == 0 else chr(v + 32)
    line = c(len(data))
    for i in range(0, len(data), 3):
        g = data[i:i + 3] + b"\0\0"
        bits = g[0] << 16 | g[1] << 8 | g[2]
        line += "".join(c(bits >> s) for s in (18, 12, 6, 0))
    return line


def isp(name, echo, ops, rom):
    write("isp", name, [(len(ops) - 1) << 1 | echo] + ops + list(rom))


SYNC, UNLOCK, SET_ECHO, PREPARE, ERASE, COPY, WRITE, READ, DEVICE_ID, PART, VERSION, GO, LINE, RESPONSE, ECHO = range(15)

isp("sync_unlock_echo_off", 1, [SYNC, UNLOCK, SET_ECHO],
    b"Synchronized\r\nSynchronized\r\nOK\r\n14746\r\nOK\r\n" + b"U 23130\r\n0\r\n" + b"A 0\r\n0\r\n")
# The last copy asks for 2048 bytes, which is refused before anything is sent.
isp("prepare_erase_copy", 0, [PREPARE, ERASE | 0xF0, COPY | 0x90, COPY | 0xC0], b"0\r\n0\r\n0\r\n")
isp("sector_not_prepared", 1, [PREPARE], b"P 0 29\r\n9\r\n")
# Write of 88 bytes (two lines), a RESEND, then OK; then 1800 bytes in two checked groups.
isp("write_resend", 0, [WRITE | 0x40, WRITE | 0x80], b"0\r\nRESEND\r\nOK\r\n0\r\nOK\r\nOK\r\n")
isp("write_out_of_retries", 0, [WRITE], b"0\r\nRESEND\r\nRESEND\r\nRESEND\r\n")
block = bytes((i * 7 + 3) & 0xFF for i in range(8))
isp("read_with_bad_checksum", 0, [READ | 0x10],
    b"0\r\n" + uu_line(block).encode() + b"\r\n1\r\n" + uu_line(block).encode() + b"\r\n" +
    str(sum(block)).encode() + b"\r\n")
isp("ids", 0, [DEVICE_ID, PART, VERSION, GO],
    b"0\r\n12345\r\n0x1F\r\n-3\r\n4294967295\r\n0\r\n637615927\r\n0\r\n2\r\n1\r\n")
# 0xFF 0xFF is a 0xFF byte; 0xFF before another byte is a read that finds nothing.
isp("empty_reads_and_lines", 0, [LINE | 0x30, RESPONSE | 0x20, ECHO, LINE],
    b"\xff\x01ab\xff\xffc\r\nSynchron\xffized\r\nR 0\xff 4\r\n\n\n0\r\n")

# --- i.MX serial download: transport, image size, then the answers ---

def sdp(name, uart, size, answers):
    data = [1 if uart else 0, size >> 8 & 0xFF, size & 0xFF]
    for a in answers:
        data += [len(a)] + list(a)
    write("sdp", name, data)


def hid(word):
    return bytes([3, 0x12, 0x34, 0x34, 0x12, 4]) + struct.pack("<I", word) + bytes(60)


def uart(word):
    return bytes([0x12, 0x34, 0x34, 0x12]) + struct.pack("<I", word)


DONE = 0x88888888
sdp("hid_complete", False, 2500, [hid(0x12345678), b"", b"", b"", hid(DONE), b""])
sdp("hid_response_report_only", False, 100, [hid(0), b"", hid(DONE)[5:]])
sdp("hid_second_probe", False, 1024, [b"\x04", hid(0xF0F0F0F0), b"", hid(0x88888880)])
sdp("uart_complete", True, 1100, [uart(0x56787856), b"", b"", uart(DONE), uart(0)])
sdp("uart_data_in_transfer", True, 3000, [uart(0), b"", b"\x12\x34"])
sdp("silent_rom", False, 16, [])

# --- TCP/IP discovery: sender address, then datagrams ---

def discovery(name, address, datagrams):
    data = list(bytes(int(x) for x in address.split(".")))
    for d in datagrams:
        data += [len(d)] + list(d)
    write("discovery", name, data)


reply = bytes.fromhex("0004282378563412000000001300000000")[:16]
discovery("reply", "192.168.1.20", [reply])
discovery("short_and_long", "10.0.0.7", [reply[:12], reply[:7], reply[:8], reply + b"\x01\x02\x03\x04", b""])

# --- USB read path: state and error count, then IN transfers ---

SUCCESS, TIMEOUT, PIPE, IO, NO_DEVICE, OVERFLOW, INTERRUPTED, BUSY = range(8)


def usb(name, state, errors, transfers):
    data = [errors << 3 | state]
    for code, payload in transfers:
        data += [code, len(payload) & 0xFF, len(payload) >> 8] + list(payload)
    write("usb_read", name, data)


usb("transfers", 4, 0, [(SUCCESS, b"\x00\x05hello"), (TIMEOUT, b"abc"), (SUCCESS, b""), (PIPE, b""),
                        (TIMEOUT, b""), (SUCCESS, bytes(range(256)) * 4)])
usb("five_io_errors", 4, 0, [(IO, b""), (NO_DEVICE, b""), (OVERFLOW, b""), (BUSY, b""), (IO, b""),
                             (SUCCESS, b"late")])
usb("tolerance_reset", 4, 3, [(INTERRUPTED, b""), (SUCCESS, b"x"), (IO, b""), (IO, b"")])
usb("failed_while_buffered", 4, 0, [(SUCCESS | 0x80, b"still delivered"), (SUCCESS, b"lost")])
usb("closed", 2, 0, [(SUCCESS, b"never")])
usb("not_open_yet", 1, 0, [(SUCCESS, b"never")])
