/*
 * Builds the 27-byte mode sequences from a 6-byte header, 15 bytes of common text and one of three
 * 6-byte tails, and finds them in byte streams. Matching checks the 21-byte shared start once,
 * then tells the sequences apart by their tails.
 */
#include "packetdevice/ModeSequences.h"

#include <algorithm>
#include <cstring>

namespace packetdevice {

namespace {

const uint8_t kHeader[] = {0x00, 0x00, 0x00, 0x1B, 0x01, 0x40};
const char kCommon[] = "QJV 1284.4\n@QJV";   // bytes 6-20
// sizeof counts kCommon's terminating NUL, hence the -1: 6 + 15 = 21 bytes, and with a 6-byte tail
// the total is kMagicSize.
constexpr size_t kPrefix = sizeof(kHeader) + sizeof(kCommon) - 1;

const char* tail(Magic which)
{
    switch (which) {
    case Magic::D4Entry: return "\n@QJV\n";
    case Magic::RawExit: return "     \n";
    case Magic::VRD4Entry: return "\t\t\t\t\t\n";
    case Magic::None: break;
    }
    return nullptr;
}

// How many bytes at `p` agree with the common start of the sequences.
size_t commonPrefix(const uint8_t* p, size_t n)
{
    // D4Entry's bytes serve for all three sequences, since they share the first kPrefix bytes.
    const std::vector<uint8_t> any = magicBytes(Magic::D4Entry);
    size_t i = 0;
    while (i < std::min(n, kPrefix) && p[i] == any[i])
        ++i;
    return i;
}

}  // namespace

std::vector<uint8_t> magicBytes(Magic which)
{
    const char* t = tail(which);
    if (!t)
        return {};
    std::vector<uint8_t> m(kHeader, kHeader + sizeof(kHeader));
    m.insert(m.end(), kCommon, kCommon + sizeof(kCommon) - 1);
    m.insert(m.end(), t, t + std::strlen(t));
    return m;
}

Magic matchMagic(const uint8_t* p, size_t n)
{
    if (n < kMagicSize || commonPrefix(p, n) < kPrefix)
        return Magic::None;
    for (Magic m : {Magic::D4Entry, Magic::RawExit, Magic::VRD4Entry})
        if (std::memcmp(p + kPrefix, tail(m), kMagicSize - kPrefix) == 0)
            return m;
    return Magic::None;
}

RawScan scanRaw(const uint8_t* p, size_t n)
{
    for (size_t at = 0; at < n; ++at) {
        // Every sequence begins with kHeader[0], so only positions holding that byte are examined.
        if (p[at] != kHeader[0])
            continue;
        const size_t left = n - at;
        if (left < kMagicSize) {
            // A short tail is kept back as a possible sequence start only if all of it matches, up
            // to 21 bytes. With 10 bytes left, all 10 must match; with 25 left, only the first 21
            // are checked, because the tail is not yet complete.
            if (commonPrefix(p + at, left) == std::min(left, kPrefix))
                return RawScan{at, Magic::None};   // may still become a sequence
            continue;
        }
        const Magic m = matchMagic(p + at, left);
        if (m != Magic::None)
            return RawScan{at, m};
    }
    // No sequence and no possible start were found, so all n bytes are print data.
    return RawScan{n, Magic::None};
}

}  // namespace packetdevice
