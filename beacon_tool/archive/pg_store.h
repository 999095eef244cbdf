// The archive on a PostgreSQL server: the store of a --db value that is a
// connection URI (postgresql:// or postgres://). See pg_store.cpp.
#pragma once

#include "archive/archive_store.h"

extern const store_ops PG_STORE;
