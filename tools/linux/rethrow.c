/* Linked into every module of the Linux wheels (tools/linux/toolchain.cmake).

   The wheels carry LLVM's C++ runtime (libc++, libc++abi) inside each module
   and take the unwinder from libgcc_s, the one glibc itself uses when it
   ends a thread (pthread_exit, and so CPython up to 3.13 ending a daemon
   thread that wakes while the interpreter finalizes): one unwinder reads
   every frame of that unwinding, ours included.

   That unwinding must go on through every frame. The modules' catch-all
   handlers rethrow it (include/kelvor/thread_exit.hpp), but libc++abi
   rethrows an exception that is not a C++ one with _Unwind_RaiseException,
   which starts a new search for a handler, finds none above the thread's
   first frame, and ends the process. libstdc++ rethrows with
   _Unwind_Resume_or_Rethrow, which continues a forced unwinding where one
   is under way and is _Unwind_RaiseException otherwise. Defined here, this
   is the _Unwind_RaiseException libc++abi calls (the linker takes a
   definition in an object before one in a shared library; the version
   script keeps it out of the module's exports). */
#include <unwind.h>

_Unwind_Reason_Code _Unwind_RaiseException(struct _Unwind_Exception *exception) {
    return _Unwind_Resume_or_Rethrow(exception);
}
