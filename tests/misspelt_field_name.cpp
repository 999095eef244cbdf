// Compiled, never built: a field named in the code by a name that no field
// has must be refused by the compiler (the test field_names_checked_when_compiling
// looks for the refusal in the compiler's message). The first lookup is
// spelt right and must pass, so that the refusal is the second one's.
#include "beacon.h"

constexpr const beacon_field *SPELT_RIGHT = beacon_field_named("eps_v_bat_v");
constexpr const beacon_field *MISSPELT = beacon_field_named("eps_vbat_v");
