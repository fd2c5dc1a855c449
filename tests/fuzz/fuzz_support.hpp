#pragma once

// What every fuzz entry shares: a fresh engine per input with a few stored facts, a scratch folder for the files
// an input reads and writes, and the oracle: a request may fail, but a failed request leaves the stored facts
// byte for byte as they were, and fails with an engine error (or std::bad_alloc), nothing else.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelkor::fuzz {

// The folder every entry works in; made (and entered) on the first call, removed at exit.
const std::string& scratchFolder();

// Removes every file of the scratch folder: an input sees only the files it writes itself, so each replays alike.
void clearScratchFolder();

// Writes `bytes` to `name` in the scratch folder.
void writeScratchFile(const std::string& name, std::string_view bytes);

// Whether a program text may name files outside the scratch folder (an absolute path, a parent folder); such
// inputs are skipped, so that a fuzzed writer never touches the machine's files.
bool leavesScratchFolder(std::string_view text);

// Runs the requests one after the other on a fresh engine (on `threads` workers) that holds the base facts;
// after each request that fails, checks the oracle and aborts with a report when it does not hold.
void runRequests(std::initializer_list<std::string> requests, uint64_t threads = 1);

} // namespace zelkor::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
