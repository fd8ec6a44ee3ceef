// Memory budgets of the sessions, as shares of what the process may use.
#pragma once

#include <cstdint>

namespace kelvra {

// The memory the process may use: the least of physical memory, its address-space limit
// and the limits of its control groups.
uint64_t processMemoryLimit();
// All inbound sessions together: a quarter of that, since completing a session takes about
// twice its size again (the joined text, the decoded bytes and the result).
uint64_t inboundSessionBudget();
// Pieces of response sessions kept in memory: an eighth; beyond it the oldest of those that
// have a file live on disk only. A session without a file is never dropped before it is
// served or expires; a new reply that can be neither kept within it nor written to a file
// is refused (ERR_OUT_OF_MEMORY).
uint64_t responseMemoryBudget();
// All session files together: a quarter, as for inbound sessions (under XDG_RUNTIME_DIR the
// files sit in memory too). Only expired files make room for a new one; a new reply whose
// file does not fit is refused (ERR_OUT_OF_MEMORY).
uint64_t sessionDirectoryBudget();
// Unit tests set the budgets here; 0 restores the computed ones.
void setChunkingBudgetsForTesting(uint64_t inbound, uint64_t response, uint64_t directory = 0);

}  // namespace kelvra
