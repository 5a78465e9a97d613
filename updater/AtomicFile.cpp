#include "AtomicFile.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

std::atomic<unsigned> temp_counter{0};

void _set(int *systemError, int value) {
    if (systemError != nullptr)
        *systemError = value;
}

} // namespace

AtomicFileWriter::AtomicFileWriter(std::string path) : path_(std::move(path)) {}

AtomicFileWriter::~AtomicFileWriter() { discard(); }

void AtomicFileWriter::discard() {
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    if (!temp_.empty())
        unlink(temp_.c_str());
    temp_.clear();
}

aErr AtomicFileWriter::fail(aErr code, int *systemError) {
    int saved = errno;
    discard();
    _set(systemError, saved);
    return code;
}

aErr AtomicFileWriter::create(int *systemError) {
    _set(systemError, 0);
    discard();
    size_t slash = path_.rfind('/');
    std::string directory = slash == std::string::npos ? std::string() : path_.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    // A leading dot keeps a temporary left by a killed process out of the build listings.
    std::string temp;
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        temp = directory + "." + base + ".tmp" + std::to_string(getpid()) + "." +
               std::to_string(temp_counter.fetch_add(1));
        fd_ = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ < 0 && errno != EEXIST)
            break;
    }
    if (fd_ < 0) {
        _set(systemError, errno);
        return aErrNotFound;
    }
    temp_ = temp;
    written_ = flushed_ = 0;
    return aErrNone;
}

aErr AtomicFileWriter::write(const void *data, size_t length, int *systemError) {
    _set(systemError, 0);
    if (fd_ < 0) {
        errno = EBADF;
        return fail(aErrIO, systemError);
    }
    const char *bytes = static_cast<const char *>(data);
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::write(fd_, bytes + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return fail(aErrIO, systemError);
        }
        done += static_cast<size_t>(n);
    }
    // Start writing each few MiB to disk while more arrive, so that the flush in commit()
    // waits for the last of it rather than all of it.
    written_ += length;
    constexpr size_t kWriteBehind = 4u << 20;
    if (written_ - flushed_ >= kWriteBehind) {
        (void)sync_file_range(fd_, static_cast<off_t>(flushed_), static_cast<off_t>(written_ - flushed_),
                              SYNC_FILE_RANGE_WRITE);
        flushed_ = written_;
    }
    return aErrNone;
}

aErr AtomicFileWriter::commit(int *systemError) {
    _set(systemError, 0);
    if (fd_ < 0) {
        errno = EBADF;
        return fail(aErrIO, systemError);
    }
    // Replace only what could have been written in place: a directory, a symlink loop or a
    // file we may not write stays as it is and counts as "cannot open". The new file keeps
    // the old one's mode.
    int existing = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (existing >= 0) {
        struct stat st;
        if (fstat(existing, &st) == 0)
            (void)fchmod(fd_, st.st_mode & 07777);
        close(existing);
    } else if (errno != ENOENT) {
        return fail(aErrNotFound, systemError);
    }
    if (fsync(fd_) != 0)
        return fail(aErrIO, systemError);
    int closed = close(fd_);
    fd_ = -1;
    if (closed != 0 || rename(temp_.c_str(), path_.c_str()) != 0)
        return fail(aErrIO, systemError);
    temp_.clear();

    // Make the rename itself durable; the data is already safe either way.
    size_t slash = path_.rfind('/');
    std::string directory = slash == std::string::npos ? "." : path_.substr(0, slash + 1);
    int dirFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    return aErrNone;
}

aErr WriteFileAtomically(const std::string &path, const void *data, size_t length, int *systemError) {
    _set(systemError, 0);
    // An existing path that cannot be replaced is refused before anything is written.
    int existing = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (existing >= 0) {
        close(existing);
    } else if (errno != ENOENT) {
        _set(systemError, errno);
        return aErrNotFound;
    }
    AtomicFileWriter writer(path);
    aErr result = writer.create(systemError);
    if (result == aErrNone)
        result = writer.write(data, length, systemError);
    if (result == aErrNone)
        result = writer.commit(systemError);
    return result;
}

void RemoveStaleTemporaries(const std::string &path) {
    size_t slash = path.rfind('/');
    std::string directory = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
    std::string prefix = "." + (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp";
    DIR *listing = opendir(directory.c_str());
    if (listing == nullptr)
        return;
    while (const dirent *entry = readdir(listing)) {
        std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        // The name goes on with the writer's process id, ".", a counter.
        const char *digits = name.c_str() + prefix.size();
        char *end = nullptr;
        errno = 0;
        long pid = strtol(digits, &end, 10);
        if (end == digits || *end != '.' || errno != 0 || pid <= 0 || static_cast<pid_t>(pid) != pid)
            continue;
        if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            unlink((directory + name).c_str());
    }
    closedir(listing);
}
