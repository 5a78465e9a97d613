#pragma once
#include <cstdint>
#include <string>
#include <vector>

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Whole-file helpers for tests; both abort the test binary on I/O failure.
std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &bytes);
// The file's bytes, or none when there is no such file (a device that wrote nothing).
std::vector<uint8_t> readFileBytes(const std::string &path);
