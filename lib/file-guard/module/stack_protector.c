/* Bookworm's wasi-libc lacks the two stack-protector symbols that libc++ objects refer to. */
#include <stdint.h>

uintptr_t __stack_chk_guard = 0x94fda766u;

void __stack_chk_fail(void) { __builtin_trap(); }
