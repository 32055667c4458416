// A test that needs a process ID given again on demand (natively). The kernel
// gives a PID again only after it has gone round all the others; in a PID
// namespace of the test's own it can be told which to give next
// (/proc/sys/kernel/ns_last_pid), without touching the machine's own count.
#pragma once

#include <sys/types.h>

namespace testsupport {

// Runs the current test again as the first process of a PID namespace of its
// own (unshare, as root; else as root of a user namespace of its own) and
// checks that it passed there. True inside that namespace, where the test
// goes on; false outside, where the test has nothing left to do.
bool inOwnPidNamespace();

// Has the kernel give `pid` (ended, inside the namespace) to the next process.
void giveNext(pid_t pid);

}  // namespace testsupport
