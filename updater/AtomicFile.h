#pragma once
#include <cstddef>
#include <string>

#include "aError.h"

// Replaces the file at path with length bytes of data so that readers, and the file after
// a crash or a full disk, see either the old contents or the new ones, never a mix: the
// bytes go to a hidden temporary file in the same directory, are flushed to disk, and the
// temporary is renamed over path. On failure the temporary is removed and path is untouched.
// aErrNotFound when an existing path cannot be opened for writing (it is then left alone)
// or the temporary cannot be created, aErrIO when writing, flushing or the rename fails;
// *systemError (if not null) receives errno of the failing call.
aErr WriteFileAtomically(const std::string &path, const void *data, size_t length, int *systemError);

// The same replacement for contents written in pieces, e.g. as they arrive: create() makes
// the hidden temporary beside path, write() appends to it, commit() replaces path with it.
// Until commit() path is untouched; a writer destroyed or discarded without a commit that
// succeeded removes its temporary. Codes and *systemError as for WriteFileAtomically. Not
// shared between threads at once; one thread may write and another commit after it.
class AtomicFileWriter {
  public:
    explicit AtomicFileWriter(std::string path);
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter &) = delete;
    AtomicFileWriter &operator=(const AtomicFileWriter &) = delete;

    aErr create(int *systemError);
    aErr write(const void *data, size_t length, int *systemError);
    // Refuses (aErrNotFound) an existing path that could not be written in place, such as a
    // directory; the new file keeps an existing path's mode.
    aErr commit(int *systemError);
    void discard();

    bool created() const { return fd_ >= 0; }
    // The temporary's path; empty before create().
    const std::string &temporary() const { return temp_; }

  private:
    aErr fail(aErr code, int *systemError);

    std::string path_;
    std::string temp_;
    int fd_ = -1;
    size_t written_ = 0; // bytes in the temporary
    size_t flushed_ = 0; // of which writeback has been started
};

// Removes the temporaries that writers for path left in processes that no longer run (a
// download killed part-way); a temporary of a running process is left to it.
void RemoveStaleTemporaries(const std::string &path);
