// Raw memory with Win32-style names: zero-filled blocks and string copies.
#pragma once

// A new block of `size` zero bytes, or null when memory is exhausted.
// `flags` is ignored (callers pass 0).
void* LocalAlloc(unsigned int flags, unsigned int size);

// Releases a block from LocalAlloc or LocalStrDup; null is accepted. Returns 0.
int LocalFree(void* block);

// A copy of the zero-terminated `text` (not null), or null when memory is
// exhausted. Released with LocalFree.
char* LocalStrDup(const char* text);
