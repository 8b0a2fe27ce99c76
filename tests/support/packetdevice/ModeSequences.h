// The three 27-byte sequences that switch a printer between its modes. Each
// reads as a packet header on socket 0 followed by job-language text, so a
// device recognises them by their exact bytes before it parses packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace packetdevice {

enum class Magic { None, D4Entry, RawExit, VRD4Entry };

constexpr size_t kMagicSize = 27;

// The bytes of a sequence (empty for None).
std::vector<uint8_t> magicBytes(Magic which);

// Which sequence the kMagicSize bytes at `p` are (None when `n` is shorter).
Magic matchMagic(const uint8_t* p, size_t n);

// Splits bytes received in RAW mode: [0, dataEnd) is print data. With a
// sequence found, it occupies [dataEnd, dataEnd + kMagicSize); without one,
// the bytes from dataEnd on may be the start of a sequence still arriving.
struct RawScan {
    size_t dataEnd = 0;
    Magic magic = Magic::None;
};
RawScan scanRaw(const uint8_t* p, size_t n);

}  // namespace packetdevice
