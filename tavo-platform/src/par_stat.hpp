// Status queries for a stream of paths, on one worker thread per processor.
//
// The input is read under one lock, 256 paths at a time, so a slow source (a pipe) is read by one
// worker at a time while the status queries of earlier batches run in parallel. Results travel
// in batches through a channel of 32 batches, so at most 8192 records wait for the consumer.
// Each path that still exists as a folder or regular file (status without following links)
// yields one record; anything else is skipped. Records of one batch keep their input order;
// batches arrive in the order the workers finish them.
//
// The workers are detached. They stop when the input is exhausted or the stream is dropped; the
// last one to stop destroys the input stream, which is how a producer behind it (a child
// process) learns that it can end.
#pragma once

#include <filesystem>

#include "tavo_platform/file_meta.hpp"
#include "tavo_platform/stream.hpp"

namespace tavo_platform::par_stat {

Stream<FileMeta> par_stat(Stream<std::filesystem::path> paths);

}  // namespace tavo_platform::par_stat
