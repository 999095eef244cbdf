// Combining in the archive: when a capture is archived, the receptions that
// failed their check are tried against those of the other captures that
// heard the same part of the pass (store_combining_group), with the engine
// of `frames --combine` (combine_pass.h), and what combines is stored as
// frames of verdict `combined` (store_put_combined).
//
// Invariants: the combination of a group is computed again whole on each
// archiving, from the receptions as stored and with the captures in the
// order of their sha256, and replaces what an earlier archiving gave for
// them: the archive does not depend on the order captures are archived in,
// as long as each capture's group holds all that overlap it (at most
// COMBINE_MAX_COPIES captures). A reception's own verdict never changes.
//
// Cost: reading the group's receptions, the search of combine_pass.h over
// them, and a write per combined frame and copy.
#pragma once

#include <cstdint>

#include "archive/archive_store.h"

// Combines the failed receptions of the capture just stored (capture_id)
// with those of its group, within the caller's transaction. *combined: the
// frames the group gives. Returns STORE_OK or the store's failure.
int32_t combine_in_archive(archive_store *store, int64_t capture_id, int64_t *combined);
