# System calls outside POSIX that the POSIX platform layer uses where the system
# has them. Each one has a portable fallback in the code; building with
# -DQUILLANE_LINUX_EXTENSIONS=OFF takes every fallback on Linux too, so that the
# fallbacks are built and tested where the tests run.
#
# To add one: a quillane_check_extension() line here and a #cmakedefine01 line
# in src/platform/posix/platform_config.h.in; the code then tests the macro with #if.
include(CheckCXXSymbolExists)

option(QUILLANE_LINUX_EXTENSIONS "Use Linux-only system calls where the system has them" ON)

macro(quillane_check_extension symbol headers variable)
  if(QUILLANE_LINUX_EXTENSIONS)
    check_cxx_symbol_exists(${symbol} "${headers}" ${variable})
  else()
    set(${variable} 0)
  endif()
endmacro()

# Not Linux-only: the wipe of base/bytes.h takes it where the C library has it.
check_cxx_symbol_exists(explicit_bzero "string.h" QUILLANE_HAVE_EXPLICIT_BZERO)
# Not Linux-only either: POSIX timers, which some systems lack; without them the
# kick after a signal (console.cpp) falls back to the interval timer of SIGALRM.
check_cxx_symbol_exists(timer_create "signal.h;time.h" QUILLANE_HAVE_TIMER_CREATE)
quillane_check_extension(fallocate "fcntl.h" QUILLANE_HAVE_FALLOCATE)
quillane_check_extension(sched_getaffinity "sched.h" QUILLANE_HAVE_SCHED_GETAFFINITY)
quillane_check_extension(fstatfs "sys/vfs.h" QUILLANE_HAVE_FSTATFS)
quillane_check_extension(getrandom "sys/random.h" QUILLANE_HAVE_GETRANDOM)
quillane_check_extension(F_OFD_SETLK "fcntl.h" QUILLANE_HAVE_OFD_LOCKS)
quillane_check_extension(SYS_kcmp "sys/syscall.h" QUILLANE_HAVE_KCMP)
quillane_check_extension(PR_SET_DUMPABLE "sys/prctl.h" QUILLANE_HAVE_PR_SET_DUMPABLE)
quillane_check_extension(getauxval "sys/auxv.h" QUILLANE_HAVE_GETAUXVAL)
# The way back of an encryption in place: a clone of the file in an unnamed file of
# its directory, and whether its blocks are shared with another file.
quillane_check_extension(FICLONE "linux/fs.h" QUILLANE_HAVE_FICLONE)
quillane_check_extension(O_TMPFILE "fcntl.h" QUILLANE_HAVE_O_TMPFILE)
quillane_check_extension(FS_IOC_FIEMAP "linux/fs.h;linux/fiemap.h" QUILLANE_HAVE_FIEMAP)

configure_file(${PROJECT_SOURCE_DIR}/src/platform/posix/platform_config.h.in
               ${PROJECT_BINARY_DIR}/generated/platform/posix/platform_config.h)
