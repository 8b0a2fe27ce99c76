/*
 * Times total bytes written through RNXPLX::LMWrite on a printer raw link, cycling through the
 * source buffer; the open and close stay outside the timed span.
 */
#include "RawLinkWrite.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "RNXPLX/RNXPLX.h"

bool RawLinkWrite(const char* address, const unsigned char* data, size_t size, size_t chunk, size_t total,
                  std::chrono::steady_clock::duration* elapsed) {
  RNXPLX plx;
  void* link = nullptr;
  if (plx.Initialize(address) != kRNXPLXErr_Success || plx.LMOpen(&link, kLMOpenOpt_Printer, -1) != kRNXPLXErr_Success) {
    std::fprintf(stderr, "raw link: open failed\n");
    plx.Terminate();
    return false;
  }
  bool ok = true;
  const auto start = std::chrono::steady_clock::now();
  for (size_t sent = 0; sent < total && ok;) {
    const size_t at = sent % size;
    // Each call is bounded by the chunk, the buffer's end and the bytes left: size 100, chunk 64
    // and total 200 give 64, 36, 64, 36.
    const int32_t want = static_cast<int32_t>(std::min({chunk, size - at, total - sent}));
    int32_t moved = want;
    ok = plx.LMWrite(link, data + at, &moved, -1) == kRNXPLXErr_Success && moved == want;
    sent += static_cast<size_t>(want);
  }
  *elapsed = std::chrono::steady_clock::now() - start;
  plx.LMClose(link);
  plx.Terminate();
  if (!ok) std::fprintf(stderr, "raw link: write failed\n");
  return ok;
}
