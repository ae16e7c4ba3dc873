// The four functions of the C library that the driver uses; the board layer defines them
// (qemu/runtime_support.cpp). There is no other C library in the driver image.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif
void *memcpy(void *Destination, const void *Source, size_t Size);
void *memmove(void *Destination, const void *Source, size_t Size);
void *memset(void *Destination, int Value, size_t Size);
int memcmp(const void *Left, const void *Right, size_t Size);
#ifdef __cplusplus
}
#endif
