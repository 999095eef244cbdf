// The files that make up an archive on disk: the database and the files
// SQLite keeps beside it (its write-ahead log, the log's shared index and the
// rollback journal). A capture must be none of them: SQLite would delete,
// cut or overwrite it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

// The name of the archive's file that the capture is, by name (its folder's
// links resolved) or by device and inode; empty when it is none of them.
// capture_name is null for standard input, which only its inode can tell.
std::string archive_file_of_capture(const char *db, const char *capture_name,
                                    const struct stat *capture);
