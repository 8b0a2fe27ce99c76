// Large-block bookkeeping of the fuzzers' LocalAlloc (GuardedLocalAlloc.cpp).
#pragma once
#include <cstddef>

// Large blocks from LocalAlloc not yet released.
size_t LargeBlocksHeld();
