// SPDX-License-Identifier: Apache-2.0
// Descriptors 0, 1 and 2 open before anything else is opened.
//
// A program started with one of them closed would give that number to the
// next thing it opens: its socket to the service manager would then receive
// what it prints to standard output, or its log. And a daemon whose log or
// output is a pipe nobody reads any more must lose those lines, not its life.
#pragma once

namespace parcall {

// Opens /dev/null, for reading only, on each of descriptors 0, 1 and 2 that
// is closed: what is written there fails with EBADF as before, and is not
// lost as if it had been written. False when one cannot be opened.
bool ensureStandardDescriptors();

// Writes to a pipe or socket whose reader has gone then fail with EPIPE
// instead of ending the process with SIGPIPE. For daemons, whose log line
// any peer can cause.
void ignoreBrokenPipes();

}  // namespace parcall
