// The process as a whole: core dumps switched off before main runs, the signal
// handlers put in place at start-up, and the exit, which undoes the rest of the
// layer in order.
#include <sys/resource.h>

#include <cstdlib>

#include "platform/platform.h"
#include "platform/posix/console.h"
#include "platform/posix/messages.h"
#include "platform/posix/platform_config.h"
#include "platform/posix/signals.h"
#include "platform/posix/streams.h"

#if QUILLANE_HAVE_PR_SET_DUMPABLE
#include <sys/prctl.h>
#endif

namespace platform {
namespace {

// A core file would hold whatever the process held when it ended: a typed key,
// the key schedule, plaintext. Both switches go off before main runs, so before
// any secret of ours exists: the size limit (0 also for the hard limit, so that
// nothing later can raise it), which a core file on disk obeys, and the dumpable
// mark, which also covers a core handler the system pipes dumps to (it does not
// obey the limit) and keeps other processes of the same user from attaching a
// debugger or reading /proc/<pid>/mem. A tracer that started us (gdb run) stays
// attached, and root's debuggers can still attach.
struct CoreDumpsOff {
  CoreDumpsOff() {
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
#if QUILLANE_HAVE_PR_SET_DUMPABLE
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
  }
};
const CoreDumpsOff core_dumps_off;

bool handlers_installed = false;

}  // namespace

void interrupts_install() {
  if (handlers_installed) return;
  handlers_installed = true;
  posix::ending_signals_install();
  posix::job_control_install();
}

// The vector registers keep what the last code that used them left: pieces of a
// pass-phrase or of the MD5 block it was hashed in stay there until the exit,
// where the C library's exit handlers save every register on the stack (the
// dynamic linker does so to bind a call) long after the stack was scrubbed.
// Cleared as the last thing before the exit: xmm0-15 (with AVX, the whole
// ymm0-15), and with AVX-512 zmm16-31, which the C library's string functions
// use there. All of them are caller-saved, so the call itself tells the compiler
// they do not survive it.
static __attribute__((noinline)) void clear_vector_registers() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx512f")) {
    __asm__ __volatile__(
        "vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
        "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
        "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
        "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
        "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
        "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
        "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
        "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31\n\t"
        "vpxord %%zmm0, %%zmm0, %%zmm0\n\tvzeroall" ::
            : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
              "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
  } else if (__builtin_cpu_supports("avx")) {
    __asm__ __volatile__("vzeroall" ::
                             : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7",
                               "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14",
                               "xmm15");
  } else {
    __asm__ __volatile__(
        "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\t"
        "pxor %%xmm3, %%xmm3\n\tpxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\t"
        "pxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\tpxor %%xmm8, %%xmm8\n\t"
        "pxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
        "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\t"
        "pxor %%xmm15, %%xmm15" ::
            : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
              "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
  }
#endif
}

void process_exit(int status) {
  msg_status_clear();
  msg_flush();
  console_keys_end();  // the terminal as the user had it
  posix::streams_release_all();
  msg_flush();
  posix::messages_wipe();
  posix::console_release();
  clear_vector_registers();
  std::exit(status);
}

}  // namespace platform
