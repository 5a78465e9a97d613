#include "Log.h"

#include <atomic>
#include <cstdarg>

namespace {
// Atomics only so that a test changing packages while a link thread logs stays defined;
// the program itself changes them before any thread starts.
std::atomic<unsigned> package_bitmask{0};
std::atomic<FILE *> fh{nullptr};
std::atomic<unsigned> copy_bitmask{0};
std::atomic<FILE *> copy_fh{nullptr};
// The streams an entry under mask goes to (null where it does not): the output takes the -X
// packages, the copy those and its own; mask 0 goes to both.
struct Sinks {
    FILE *out;
    FILE *copy;
};

Sinks _sinks(unsigned mask) {
    const unsigned active = package_bitmask.load(std::memory_order_relaxed);
    FILE *out = fh.load(std::memory_order_relaxed);
    FILE *copy = copy_fh.load(std::memory_order_relaxed);
    if (mask != 0 && (mask & active) == 0)
        out = nullptr;
    if (mask != 0 && (mask & (active | copy_bitmask.load(std::memory_order_relaxed))) == 0)
        copy = nullptr;
    return {out, copy};
}

} // namespace

void Log::log(unsigned mask, const char *format, ...) {
    if (format == nullptr)
        return;
    const auto [out, copy] = _sinks(mask);
    if (out == nullptr && copy == nullptr)
        return;
    char buffer[2048];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n <= 0)
        return;
    size_t len = static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer - 1;
    if (out != nullptr)
        fwrite(buffer, 1, len, out);
    if (copy != nullptr)
        fwrite(buffer, 1, len, copy);
}

void Log::SetOutput(FILE *stream) { fh.store(stream); }

void Log::ActivatePackage(unsigned mask) { package_bitmask.fetch_or(mask); }

void Log::DeactivatePackage(unsigned mask) { package_bitmask.fetch_and(~mask); }

unsigned Log::Packages() { return package_bitmask.load(); }

bool Log::Takes(unsigned mask) {
    const Sinks sinks = _sinks(mask);
    return sinks.out != nullptr || sinks.copy != nullptr;
}

bool Log::OpenCopy(const char *path, unsigned packages) {
    CloseCopy();
    FILE *file = fopen(path, "w");
    if (file == nullptr)
        return false;
    // Unbuffered: each entry is one write, so a run that is killed keeps all it logged.
    setvbuf(file, nullptr, _IONBF, 0);
    copy_bitmask.store(packages);
    copy_fh.store(file);
    return true;
}

void Log::CloseCopy() {
    FILE *file = copy_fh.exchange(nullptr);
    if (file != nullptr)
        fclose(file);
}
