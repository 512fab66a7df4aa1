// The C library's allocator under many workers.
//
// By default glibc's malloc gives each thread an arena of its own (up to
// eight per CPU) and each thread a cache of freed chunks, and an arena keeps
// what its threads once needed. With many workers that is a high-water mark
// per worker: a TLS handshake lands on whichever worker dials, a worker that
// holds an HTTP/2 session's I/O turn takes in frames for the others, and
// objects made on one worker are freed on another, so the resident memory of
// 64 workers grows over a run as more of them have had their rare peak. At
// most as many threads run at once as there are CPUs, so arenas beyond that
// add memory, not concurrency: bounded to the CPUs, the workers share the
// arenas' free memory at no measurable cost in lock waits.
#pragma once

namespace lambda {

// Bounds the allocator's arenas for a process that is about to run `workers`
// threads; call it before the second one starts. At most one arena per CPU
// the process may run on, and no more than the workers. Does nothing for one
// worker, and nothing with another C library.
void BoundAllocatorArenas(unsigned workers);

}  // namespace lambda
