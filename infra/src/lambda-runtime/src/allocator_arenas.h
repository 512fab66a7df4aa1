// The C library's allocator under many workers.
//
// By default glibc's malloc gives each thread an arena of its own (up to
// eight per CPU) and each thread a cache of freed chunks, and an arena keeps
// what its threads once needed. With many workers that is a high-water mark
// per worker: a TLS handshake lands on whichever worker dials, a worker that
// holds an HTTP/2 session's I/O turn takes in frames for the others, and
// objects made on one worker are freed on another, so the resident memory of
// 64 workers grows over a run as more of them have had their rare peak. At
// most as many threads run at once as there are CPUs, so arenas far beyond
// that add memory, not concurrency. Two arenas a CPU keep the workers'
// free memory shared (RSS at the end of 80,000 invocations with a GOAWAY
// every 1,000: 16 MiB before, 12 after) while two threads that run at once
// seldom meet on an arena's lock: one a CPU saved 0.6 MiB more but cost 0.1
// futex calls an invocation, two cost under 0.05.
#pragma once

namespace lambda {

// Bounds the allocator's arenas for a process that is about to run `workers`
// threads; call it before the second one starts. At most two arenas per CPU
// the process may run on, and no more than the workers. Does nothing for one
// worker, and nothing with another C library.
void BoundAllocatorArenas(unsigned workers);

}  // namespace lambda
