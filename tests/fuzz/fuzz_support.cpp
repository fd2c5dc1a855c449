/*
 * Runs each fuzz input against a fresh engine inside a per-process folder and aborts when a failed
 * request breaks the oracle. The folder is made lazily and becomes the working directory, so
 * relative file names in a request resolve there. Around each request the stored facts are printed
 * to a string, and the two dumps are compared only if the request raised an engine error or ran
 * out of memory.
 */
#include "fuzz_support.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>

#include "core/error_handler.hpp"
#include "engine/zelkor_db.hpp"

namespace zelkor::fuzz {

namespace {

// Facts of each kind of column a request can meet: a failed request must leave every one of them.
constexpr const char* BASE_FACTS =
    "kept(1). kept(-7). text(\"a b\"). text(\"\"). real(2.5). e(1, 2). e(2, 3). e(3, 1). "
    "pair(1, \"x\"). pair(2, \"y\"). t0(1). t0(2). t1(2). t1(3).";

// Every stored fact as the engine prints it: the same bytes before and after a failed request.
std::string dumpFacts(ZelkorDB& engine) {
    char* text = nullptr;
    size_t length = 0;
    std::FILE* out = open_memstream(&text, &length);
    if (out == nullptr) {
        std::abort();
    }
    engine.print(out);
    // Closing flushes the stream, and only then are the buffer and its length final; the buffer is
    // malloc'ed, so it is freed here.
    std::fclose(out);
    std::string dump(text, length);
    std::free(text);
    return dump;
}

// Aborting skips the atexit handlers, so the scratch folder stays on disk after a report.
[[noreturn]] void report(const std::string& request, const std::string& what) {
    std::fprintf(stderr, "==zelkor-fuzz== %s\n--- request ---\n%s\n--- end ---\n", what.c_str(), request.c_str());
    std::abort();
}

} // namespace

const std::string& scratchFolder() {
    // Never destroyed: the handler that removes the folder at exit runs after static destructors would have.
    static const std::string* folder = [] {
        const char* base = std::getenv("TMPDIR");
        // An unset or empty TMPDIR falls back to /tmp, and the process id keeps parallel runs
        // apart.
        std::filesystem::path path = std::filesystem::path(base && *base ? base : "/tmp") /
                                     ("zelkor_fuzz_" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        std::filesystem::current_path(path);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::current_path("/", ignored);
            std::filesystem::remove_all(scratchFolder(), ignored);
        });
        return new std::string(path.string());
    }();
    return *folder;
}

void writeScratchFile(const std::string& name, std::string_view bytes) {
    std::ofstream out(std::filesystem::path(scratchFolder()) / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool leavesScratchFolder(std::string_view text) {
    // A plain substring search without parsing, so it also rejects text that names no file, such
    // as 1../2.
    for (std::string_view escape : {"\"/", "'/", "\"~", "'~", "../", "\"..", "'.."}) {
        if (text.find(escape) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

void clearScratchFolder() {
    for (const auto& entry : std::filesystem::directory_iterator(scratchFolder())) {
        std::filesystem::remove_all(entry.path());
    }
}

void runRequests(std::initializer_list<std::string> requests, uint64_t threads) {
    scratchFolder();
    ZelkorDB engine(std::make_unique<Schema>("default"));
    engine.threads = threads;
    engine.runFromInputString(BASE_FACTS);
    for (const std::string& request : requests) {
        // Taken anew for each request, because an earlier one that succeeded may have changed the
        // facts.
        const std::string before = dumpFacts(engine);
        try {
            engine.runFromInputString(request);
            continue;
        } catch (const ZelkorException&) {
        } catch (const std::bad_alloc&) {
        } catch (const std::exception& error) {
            // std::bad_alloc derives from std::exception, so its handler has to stay ahead of this
            // one.
            report(request, std::string("a failed request raised a non-engine error: ") + error.what());
        }
        if (dumpFacts(engine) != before) {
            report(request, "a failed request changed the stored facts");
        }
    }
}

} // namespace zelkor::fuzz
