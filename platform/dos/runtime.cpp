// The few C runtime routines GCC may call on its own in freestanding 16-bit code: the memory
// copies and fills (a DOS C runtime has them), and the 16-bit compare-and-exchange that a 386 lacks
// (CMPXCHG came with the 486). Compiled with -fno-builtin so these loops stay loops.
#include <cstddef>
#include <cstdint>

extern "C" {

void* memcpy(void* destination, const void* source, size_t count) {
  auto* d = static_cast<unsigned char*>(destination);
  const auto* s = static_cast<const unsigned char*>(source);
  while (count-- > 0) *d++ = *s++;
  return destination;
}

void* memmove(void* destination, const void* source, size_t count) {
  auto* d = static_cast<unsigned char*>(destination);
  const auto* s = static_cast<const unsigned char*>(source);
  if (d < s) {
    while (count-- > 0) *d++ = *s++;
  } else {
    while (count-- > 0) d[count] = s[count];
  }
  return destination;
}

void* memset(void* destination, int value, size_t count) {
  auto* d = static_cast<unsigned char*>(destination);
  while (count-- > 0) *d++ = static_cast<unsigned char>(value);
  return destination;
}

int memcmp(const void* a, const void* b, size_t count) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  for (size_t i = 0; i < count; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}

// One processor: with interrupts off nothing else can touch the word between the test and the store.
// The library call has no "weak" argument, unlike the built-in of the same name: hence the alias.
bool compare_exchange_16(volatile void* target, void* expected, uint16_t desired, int,
                         int) __asm__("__atomic_compare_exchange_2");
bool compare_exchange_16(volatile void* target, void* expected, uint16_t desired, int, int) {
  auto* word = static_cast<volatile uint16_t*>(target);
  auto* seen = static_cast<uint16_t*>(expected);
  uint16_t flags;
  __asm__ volatile("pushfw\n\tcli\n\tpopw %0" : "=r"(flags) : : "memory");
  const bool equal = *word == *seen;
  if (equal) {
    *word = desired;
  } else {
    *seen = *word;
  }
  __asm__ volatile("pushw %0\n\tpopfw" : : "r"(flags) : "memory", "cc");
  return equal;
}

}  // extern "C"
