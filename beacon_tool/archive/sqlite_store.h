// The archive in one SQLite file: the store that a --db value naming a file
// opens. Its schema, statements and what is SQLite's own (pragmas, conflict
// handling, the wait for another writer's lock) stand in sqlite_store.cpp;
// only it includes SQLite's header.
#pragma once

#include "archive/archive_store.h"

// The operations of the SQLite store; see archive_store.h for what each
// promises.
extern const store_ops SQLITE_STORE;
