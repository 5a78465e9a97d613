/*
 * Gives each test a private directory that is deleted with its contents on destruction, plus
 * whole-file helpers that throw std::runtime_error on failure; readFileBytes returns nothing for a
 * missing file.
 */
#include "TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

TempDir::TempDir() {
    const char *base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset; mkdtemp rewrites the trailing XXXXXX in place, so pattern
    // becomes the created path.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/updater-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Owner rights on the top directory come back first so remove_all can enter it; errors are
    // ignored here.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<uint8_t> readFileBytes(const std::string &path) {
    if (!std::filesystem::exists(path))
        return {};
    const std::string text = readFile(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

void writeFile(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}
