#!/usr/bin/python3
"""Writes the seed and regression inputs of the host_interface fuzz target
into corpus/host_interface/ (see the layout in host_interface_fuzzer.cpp)."""
import os
import struct

RATE = {11025: 0, 16000: 1, 22050: 2, 24000: 3, 32000: 4, 44100: 5, 48000: 6, 96000: 7,
        8000: 8, 44101: 9, 0: 10}
CHANNELS = {0: 0, 1: 1, 2: 2, 3: 3, 6: 6, 64: 9, 1 << 20: 11}


def header(rate, channels, bits=16):
    return bytes([RATE[rate], CHANNELS[channels], 0 if bits == 16 else 0xC0])


def pattern(bytes_):  # a write of a pattern, up to 65535 bytes
    return bytes([0x20]) + struct.pack('<H', bytes_) + b'\x31\x07'


def silence(bytes_):  # up to 4 * 65536 + 65535 bytes
    return bytes([0x10 | ((bytes_ >> 16) << 6)]) + struct.pack('<H', bytes_ & 0xFFFF)


def raw(data):
    return bytes([0x00]) + struct.pack('<H', len(data)) + data


def null_buffer(count):
    return bytes([0x30]) + struct.pack('<H', count - 1)


END, SIZE, GET_EXACT, GET_SHORT, GET_ZERO = b'\x03', b'\x15', b'\x26', b'\x16', b'\x06'


def order(slot):
    return bytes([0x07 | (slot << 4)])


def strings(slot, s0, s1, ident, s3):
    out = bytes([0x08 | (slot << 4)])
    for s in (s0, s1, ident, s3):
        out += b'\xff' if s is None else bytes([len(s)]) + s
    return out


def free(slot):
    return bytes([0x09 | (slot << 4)])


def destroy(recreate):
    return bytes([0x0B | ((1 | (4 if recreate else 0)) << 4)])


def query(name):
    return b'\x0d' + bytes([len(name)]) + name + b'\x07\x00'


seeds = {
    'seed-queries': header(11025, 1) + query(b'SigGen') + query(b'WORKORDER') +
    query(b'halvomoduleinterface') + query(b'siggen ') + query(b''),
    'seed-mono-11025': header(11025, 1) + pattern(20000) * 3 + END + SIZE + GET_EXACT,
    'seed-stereo-44100-silence': header(44100, 2) + silence(200000) + pattern(40000) + END +
    GET_SHORT + GET_EXACT,
    'seed-refused-8000': header(8000, 1) + pattern(4000) + END + SIZE + GET_EXACT,
    'seed-8-bit': header(44100, 2, bits=8) + pattern(4000) + END,
    'seed-zero-channels': header(22050, 0) + pattern(4000) + END + SIZE,
    'seed-many-channels': header(96000, 64) + pattern(8000) + END + END + SIZE + GET_EXACT,
    'seed-huge-channel-count': header(11025, 1 << 20) + pattern(4000) + END + SIZE,
    'seed-early-query': header(16000, 1) + pattern(60000) + SIZE + pattern(60000) + END +
    GET_EXACT,
    'seed-destroy-and-again': header(24000, 3) + order(0) + pattern(8000) + destroy(True) +
    order(1) + strings(1, b'a', b'', b'id', None) + pattern(60000) + END + SIZE + free(0) +
    free(1),
    'seed-raw-bytes': header(32000, 1) + raw(bytes(range(256)) * 8) + END + SIZE,
    # Regression inputs of faults once found: the identifier written raw, the
    # frames of a refused write counted, the freed record read.
    'regress-identifier-line-feed': header(11025, 1) + order(0) +
    strings(0, b'A', b'', b'two\nlines\r\x01\x7f<&>\xc3', None) + pattern(45000) + END + SIZE,
    'regress-failed-write-duration': header(11025, 1) + pattern(40000) + null_buffer(60000) +
    END + SIZE,
    'regress-record-freed-before-document': header(11025, 1) + order(0) +
    strings(0, None, None, b'gone', None) + free(0) + pattern(40000) + END + SIZE,
    'seed-instance-destroyed-before-record': header(11025, 1) + order(2) +
    strings(2, None, None, b'kept', None) + destroy(False) + free(2),
    'seed-many-channels-padding': header(96000, 64) + END + END + END + SIZE,
}

folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus', 'host_interface')
os.makedirs(folder, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data)
