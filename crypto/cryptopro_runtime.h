// Run-time table of the CSP and CAdES entry points. Nothing is loaded until an availability
// check asks; a missing library or symbol is retried on every check and never cached.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "csp_interface.h"
#include "csp_libraries.h"

namespace kelvra {

// The ordered list of directories the CSP libraries are opened from, by full path only.
// Each executable links a small source file that defines it; tests link their own.
struct CspLibraryDirs {
    const char* const* dirs;
    size_t count;
};
CspLibraryDirs cspLibraryDirs();

// The checks that need a slot: Info slots are required by infoAvailable() and
// cspAvailable(), Csp slots by cspAvailable(), Cades slots by cadesAvailable(), Envelope
// slots (found in the CSP's libraries, needed by nothing else) by envelopeAvailable().
enum class EntryPointSet { Info, Csp, Cades, Envelope };

// How many slots the CSP (Info and Csp) and the CAdES library fill.
inline constexpr size_t kCspSlotCount = 0
#define CSP_ENTRY_POINT(name, set)                                                            \
    +size_t {                                                                                 \
        EntryPointSet::set == EntryPointSet::Info || EntryPointSet::set == EntryPointSet::Csp \
    }
#include "csp_entry_points.def"
    ;
inline constexpr size_t kCadesSlotCount = 0
#define CSP_ENTRY_POINT(name, set)                 \
    +size_t {                                      \
        EntryPointSet::set == EntryPointSet::Cades \
    }
#include "csp_entry_points.def"
    ;

class CryptoProApi {
public:
    // One typed slot per line of csp_entry_points.def, in its order (slots 0..39: CSP;
    // 40..42: CAdES; 43..45: message encryption). Read with an atomic load just before each call.
#define CSP_ENTRY_POINT(name, set) std::atomic<name##_t*> name{nullptr};
#include "csp_entry_points.def"

    constexpr CryptoProApi() = default;
    // Test seam: a table that opens libraries from the given directories instead of
    // cspLibraryDirs(). The shipped instance never uses it.
    explicit CryptoProApi(std::vector<std::string> dirs);
    CryptoProApi(const CryptoProApi&) = delete;
    CryptoProApi& operator=(const CryptoProApi&) = delete;

    bool infoAvailable();
    bool cspAvailable();
    bool cadesAvailable();
    // cspAvailable() and the message encryption functions as well.
    bool envelopeAvailable();

    void loadCsp();    // caller holds mutex_
    void loadCades();  // caller holds mutex_

private:
    std::mutex mutex_;
    // One per line of kCspLibraries, in its order.
    void* handles_[kCspLibraryCount] = {};
    // Only the test constructor sets it; the list is kept for the life of the process, like
    // the libraries opened from it, so that the table stays trivially destructible.
    const std::vector<std::string>* testDirs_ = nullptr;

    void openLibrary(void*& handle, const CspLibrary& library);
    void openLibraries(bool cades);
    void resolveSlots(bool cades);
    // One availability check: holds the mutex for its whole run.
    bool loadAndCheck(EntryPointSet check);
    // True when every slot that the given check needs is filled.
    bool slotsPresent(EntryPointSet check) const;
};

CryptoProApi* cryptoApi();

}  // namespace kelvra
