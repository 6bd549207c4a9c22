#include "cryptolib/cryptolib.h"

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

// Each function of the list is a stub that jumps to the address in its slot. A slot is empty until the
// first call of any of them: that call saves the argument registers, loads the library and fills every
// slot, then jumps. The stubs and slots are hidden: the program exports no OpenSSL name, so the libraries
// it loads later (libcurl's libssl) bind to the real libcrypto, never to these stubs.

extern "C" {

#define BREV_LIBCRYPTO_SLOT(name) __attribute__((visibility("hidden"))) void* brev_libcrypto_slot_##name = nullptr;
BREV_LIBCRYPTO_FUNCTIONS(BREV_LIBCRYPTO_SLOT)
#undef BREV_LIBCRYPTO_SLOT

__attribute__((visibility("hidden"))) void brev_libcrypto_load();

}  // extern "C"

namespace brev::cryptolib {
namespace {

[[noreturn]] void unavailable(const char* what, const char* detail) {
  // Nothing can go on without the cryptography: as when the system has no random source.
  std::fprintf(stderr, "fatal: cannot load %s: %s%s\n", kSoname, what, detail);
  std::abort();
}

void bindSlot(void* handle, const char* name, void** slot) {
  void* address = ::dlsym(handle, name);
  if (address == nullptr) unavailable("it lacks the function ", name);
  __atomic_store_n(slot, address, __ATOMIC_RELEASE);
}

void load() {
  void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* e = ::dlerror();
    unavailable("", e != nullptr ? e : "not found");
  }
  // By default OpenSSL takes apart every table it built (providers, algorithms, error strings) in an exit
  // handler; the end of the process returns that memory anyway, and core dumps are off. Its first
  // initialisation decides, so it runs here, before any other call.
  auto init = reinterpret_cast<decltype(&OPENSSL_init_crypto)>(::dlsym(handle, "OPENSSL_init_crypto"));
  if (init == nullptr) unavailable("it lacks the function ", "OPENSSL_init_crypto");
  init(OPENSSL_INIT_NO_ATEXIT, nullptr);
#define BREV_LIBCRYPTO_BIND(name) bindSlot(handle, #name, &brev_libcrypto_slot_##name);
  BREV_LIBCRYPTO_FUNCTIONS(BREV_LIBCRYPTO_BIND)
#undef BREV_LIBCRYPTO_BIND
}

}  // namespace
}  // namespace brev::cryptolib

// Loads the library and fills the slots, once, whatever the number of threads calling.
extern "C" void brev_libcrypto_load() {
  static std::once_flag once;
  std::call_once(once, brev::cryptolib::load);
}

// The first call's path, entered from a stub with the caller's arguments in registers: saves every register
// that may carry an argument (rax holds the vector register count of a variadic call), calls the loader
// with the stack aligned as the ABI requires, and restores them.
asm(R"(
  .pushsection .text
  .p2align 4
  .type brev_libcrypto_load_preserving, @function
brev_libcrypto_load_preserving:
  pushq %rdi
  pushq %rsi
  pushq %rdx
  pushq %rcx
  pushq %r8
  pushq %r9
  pushq %rax
  subq $136, %rsp
  movdqu %xmm0, 0(%rsp)
  movdqu %xmm1, 16(%rsp)
  movdqu %xmm2, 32(%rsp)
  movdqu %xmm3, 48(%rsp)
  movdqu %xmm4, 64(%rsp)
  movdqu %xmm5, 80(%rsp)
  movdqu %xmm6, 96(%rsp)
  movdqu %xmm7, 112(%rsp)
  call brev_libcrypto_load
  movdqu 0(%rsp), %xmm0
  movdqu 16(%rsp), %xmm1
  movdqu 32(%rsp), %xmm2
  movdqu 48(%rsp), %xmm3
  movdqu 64(%rsp), %xmm4
  movdqu 80(%rsp), %xmm5
  movdqu 96(%rsp), %xmm6
  movdqu 112(%rsp), %xmm7
  addq $136, %rsp
  popq %rax
  popq %r9
  popq %r8
  popq %rcx
  popq %rdx
  popq %rsi
  popq %rdi
  ret
  .size brev_libcrypto_load_preserving, .-brev_libcrypto_load_preserving
  .popsection
)");

// One stub per function: r11 is free at a call in the x86-64 ABI, so the jump leaves every argument as
// the caller set it, variadic ones included.
#define BREV_LIBCRYPTO_STUB(name)                                   \
  asm(".pushsection .text\n"                                        \
      "  .p2align 4\n"                                              \
      "  .globl " #name "\n"                                        \
      "  .hidden " #name "\n"                                       \
      "  .type " #name ", @function\n" #name ":\n"                  \
      "  endbr64\n"                                                 \
      "  movq brev_libcrypto_slot_" #name "(%rip), %r11\n"          \
      "  testq %r11, %r11\n"                                        \
      "  jz 1f\n"                                                   \
      "  jmp *%r11\n"                                               \
      "1:\n"                                                        \
      "  call brev_libcrypto_load_preserving\n"                     \
      "  jmp *brev_libcrypto_slot_" #name "(%rip)\n"                \
      "  .size " #name ", .-" #name "\n"                            \
      "  .popsection\n");
BREV_LIBCRYPTO_FUNCTIONS(BREV_LIBCRYPTO_STUB)
#undef BREV_LIBCRYPTO_STUB
