/*
 * Keeps one directory per device under a base directory, each holding a settings file and stored
 * build files. UpdaterStore creates the base and device directories and finds a device by listing
 * the base with a callback that stops at the first entry whose name contains the searched text. It
 * also lists a device directory's entries as items. Each UpdaterStoreItem is built from a
 * directory path and an entry name, and loads path/name/DEFAULT_FILENAME when constructed. Integer
 * serials become eight uppercase hex digits, so adding, finding and locking a device all use the
 * same name.
 */
#include "UpdaterStore.h"

#include "AtomicFile.h"
#include "Log.h"
#include "aDirectory.h"
#include "path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What a device search hands the listing: the name searched for and the first match.
struct result_t {
    // Set by _find_item only on a match; the match fields stay empty otherwise.
    bool found = false;
    std::string name;
    std::string matchPath;
    std::string matchName;
    store_item_t matchKind = STORE_ITEM_UNSET;
};

// Collected by _find_items while the listing runs; FindLocalBuilds builds items from these only
// after aDirectory_List returns.
struct entry_t {
    std::string name;
    store_item_t kind;
};

// The text after the last slash, e.g. "/s/updater/0000ABCD" gives "0000ABCD"; a path without a
// slash is returned whole.
const char *_entry_name(const char *fullPath) {
    const char *slash = strrchr(fullPath, '/');
    return slash != nullptr ? slash + 1 : fullPath;
}

void _ensure_directory(const std::string &path) {
    struct stat st;
    // Any stat failure, not only a missing path, leads to creating the directory; creation errors
    // then throw.
    if (stat(path.c_str(), &st) != 0) {
        aErr result = aDirectory_Ensure(path.c_str(), 0755);
        if (result != aErrNone)
            throw std::runtime_error("UpdaterStore: Could not create directory " + path + " error " +
                                     std::to_string(static_cast<int>(result)));
        Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
    } else if (!S_ISDIR(st.st_mode)) {
        throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
    } else {
        Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
    }
}

// Returning true continues the listing; returning false at the first match means later entries are
// never examined.
bool _find_item(const aDirectoryListData *entry, void *context) {
    auto *result = static_cast<result_t *>(context);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", entry->fullPath,
             static_cast<int>(entry->isDirectory), static_cast<int>(entry->size), result->name.c_str());
    const char *name = _entry_name(entry->fullPath);
    // An empty search text is contained in every name, so without this check "." would be taken as
    // the device.
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return true;
    // Matched on the entry's own name: the base path may itself contain the text.
    if (strstr(name, result->name.c_str()) == nullptr)
        return true;
    result->found = true;
    // matchPath is fullPath up to but not including the last slash: for "/s/updater/0000ABCD" it
    // is "/s/updater", and matchName is "0000ABCD".
    result->matchPath.assign(entry->fullPath, static_cast<size_t>(name - 1 - entry->fullPath));
    result->matchName = name;
    result->matchKind = entry->isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE;
    return false;
}

bool _find_items(const aDirectoryListData *entry, void *context) {
    Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", entry->fullPath, static_cast<int>(entry->isDirectory),
             static_cast<int>(entry->size));
    const char *name = _entry_name(entry->fullPath);
    // Names beginning with "." are dropped, including the settings file; the callback always
    // returns true, so the whole directory is listed.
    if (name[0] != '.')
        static_cast<std::vector<entry_t> *>(context)->push_back(
            {name, entry->isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE});
    return true;
}

std::string _serial_text(unsigned serial) {
    char text[9];
    // For example, 0xABCD becomes "0000ABCD"; nine bytes hold eight digits and the terminator.
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

} // namespace

UpdaterStoreItem::UpdaterStoreItem(const char *path, const char *name, store_item_t kind)
    : path_(path != nullptr ? path : ""), name_(name != nullptr ? name : ""), kind_(kind) {
    // The settings file sits inside the entry itself, so a file item's settings path has the
    // file's name as a directory component.
    settings_.Load(BuildPath(path_.c_str(), name_.c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr).c_str());
}

aErr UpdaterStoreItem::WriteFile(const char *fileName, const unsigned char *data, size_t length) {
    // An unset item has no directory: its path would name the filesystem root.
    if (data == nullptr || fileName == nullptr || !IsValid())
        return aErrNotFound;
    std::string target = BuildPath(path_.c_str(), name_.c_str(), fileName, nullptr);
    int error = 0;
    // error receives the system error code that strerror turns into text for the log line.
    aErr result = WriteFileAtomically(target, data, length, &error);
    if (result != aErrNone)
        Log::log(DEBUG_Updater, "UpdaterStore: Error (%d) writing %s: %s\n", static_cast<int>(result), target.c_str(),
                 strerror(error));
    return result;
}

BirdFile UpdaterStoreItem::ReadBirdFile(const char *fileName) const {
    // A null fileName still builds a path so that the exception names the directory.
    std::string target = BuildPath(path_.c_str(), name_.c_str(), fileName != nullptr ? fileName : "", nullptr);
    if (fileName == nullptr || !BirdFile::VerifyFile(target.c_str()))
        throw std::runtime_error("Invalid bird " + target);
    return BirdFile(target.c_str());
}

UpdaterStore::UpdaterStore(const char *base) : base_(base != nullptr ? base : "") { _ensure_directory(base_); }

UpdaterStoreItem UpdaterStore::AddDevice(unsigned serial) { return AddDevice(_serial_text(serial).c_str()); }

UpdaterStoreItem UpdaterStore::AddDevice(const char *name) {
    if (name == nullptr || *name == '\0')
        throw std::runtime_error("UpdaterStore: no device name");
    // The device directory is created before the item is constructed, so the item's settings load
    // has a directory to work in.
    _ensure_directory(BuildPath(base_.c_str(), name, nullptr));
    return UpdaterStoreItem(base_.c_str(), name, STORE_ITEM_DIRECTORY);
}

bool UpdaterStore::FindDevice(unsigned serial, UpdaterStoreItem *item) {
    // The hex text is matched as a substring, so any base entry whose name contains those eight
    // digits can be returned.
    return FindDevice(_serial_text(serial).c_str(), item);
}

bool UpdaterStore::FindDevice(const char *name, UpdaterStoreItem *item) {
    result_t result;
    result.name = name != nullptr ? name : "";
    aDirectory_List(base_.c_str(), _find_item, &result);
    // The settings are loaded once the listing is done, never from inside its callback.
    if (result.found && item != nullptr)
        *item = UpdaterStoreItem(result.matchPath.c_str(), result.matchName.c_str(), result.matchKind);
    Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", result.found ? "Found" : "Not Found",
             result.name.c_str());
    return result.found;
}

bool UpdaterStore::FindLocalBuilds(unsigned serial, std::vector<UpdaterStoreItem> &items) {
    UpdaterStoreItem device;
    // No device is not a failure: items is left unchanged and true is returned.
    if (!FindDevice(serial, &device))
        return true;
    std::string directory = BuildPath(device.Path().c_str(), device.Name().c_str(), nullptr);
    std::vector<entry_t> entries;
    aDirectory_List(directory.c_str(), _find_items, &entries);
    // Items are appended; whatever items already held is kept.
    for (const entry_t &entry : entries)
        items.emplace_back(directory.c_str(), entry.name.c_str(), entry.kind);
    return true;
}

UpdaterStoreLock::~UpdaterStoreLock() {
    if (fd_ >= 0)
        ::close(fd_); // releases the lock
}

aErr UpdaterStore::LockDevice(unsigned serial, UpdaterStoreLock &lock) {
    // Releasing a lock already held lets the same object be reused without leaking its descriptor.
    if (lock.fd_ >= 0) {
        ::close(lock.fd_);
        lock.fd_ = -1;
    }
    // Not in base itself: the device search matches any entry whose name holds the serial.
    const std::string directory = BuildPath(base_.c_str(), ".locks", nullptr);
    const aErr made = aDirectory_Ensure(directory.c_str(), 0755);
    if (made != aErrNone)
        return made;
    char name[16];
    std::snprintf(name, sizeof name, "%08X.lock", serial);
    const std::string path = BuildPath(directory.c_str(), name, nullptr);
    // The lock needs no write access; a file another user made is opened as it is.
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    // Retried without O_CREAT, so an existing file that may not be created or written is still
    // opened.
    if (fd < 0 && errno == EACCES)
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == EACCES ? aErrPermission : aErrIO;
    // LOCK_NB makes flock fail at once with EWOULDBLOCK instead of waiting for the other holder.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // errno is saved because close may overwrite it.
        const int e = errno;
        ::close(fd);
        return e == EWOULDBLOCK ? aErrBusy : aErrIO;
    }
    Log::log(DEBUG_Updater, "UpdaterStore: holding %s\n", path.c_str());
    // From here the lock owns the descriptor; its destructor or the next LockDevice call closes
    // it.
    lock.fd_ = fd;
    return aErrNone;
}
