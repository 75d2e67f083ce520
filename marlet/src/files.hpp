// Identity and locks of the files the commands write beside an output:
// `same_file`, `lock_exclusive_briefly` and the rest live in the header the
// application shares.
#pragma once

#include "marlet/src/leftover_files.hpp"
