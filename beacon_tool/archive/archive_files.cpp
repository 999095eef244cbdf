// The archive's files on disk; see archive_files.h.
#include "archive/archive_files.h"

#include <climits>
#include <cstdlib>

namespace {

// What SQLite appends to the database's name for the files beside it.
constexpr const char *SIDE_SUFFIXES[] = {"", "-wal", "-shm", "-journal"};

// The file's name with its folder made absolute and its links resolved, so
// that two names of one file compare equal even before the file exists. A
// folder that cannot be resolved leaves the name as given.
std::string resolved_name(const std::string &path) {
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    char resolved[PATH_MAX];
    if (realpath(folder.c_str(), resolved) == nullptr) {
        return path;
    }
    std::string name = resolved;
    return name.back() == '/' ? name + base : name + "/" + base;
}

}  // namespace

std::string archive_file_of_capture(const char *db, const char *capture_name,
                                    const struct stat *capture) {
    std::string capture_resolved = capture_name != nullptr ? resolved_name(capture_name) : "";
    for (const char *suffix : SIDE_SUFFIXES) {
        std::string name = std::string(db) + suffix;
        struct stat side;
        bool same_inode = stat(name.c_str(), &side) == 0 && side.st_dev == capture->st_dev &&
                          side.st_ino == capture->st_ino;
        if (same_inode || (capture_name != nullptr && resolved_name(name) == capture_resolved)) {
            return name;
        }
    }
    return "";
}
