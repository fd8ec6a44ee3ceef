#include <cstring>

#include "crypto.h"

namespace kelvra {

namespace {

struct HashByKey {
    const char* keyOid;
    ALG_ID hashAlg;
    const char* hashOid;
};

constexpr HashByKey kHashByKey[] = {
    {csp::szOID_GR3410_2001, csp::CALG_GR3411, csp::szOID_GR3411},
    {csp::szOID_GR3410_2012_256, csp::CALG_GR3411_2012_256, csp::szOID_GR3411_2012_256},
    {csp::szOID_GR3410_2012_512, csp::CALG_GR3411_2012_512, csp::szOID_GR3411_2012_512},
};

const HashByKey* findByKey(const char* oid) {
    if (!oid) return nullptr;
    for (const HashByKey& row : kHashByKey)
        if (std::strcmp(row.keyOid, oid) == 0) return &row;
    return nullptr;
}

}  // namespace

uint32_t GetHashAlgorithmByPubliKeyAlgorithm(const char* oid) {
    const HashByKey* row = findByKey(oid);
    return row ? row->hashAlg : 0;
}

// The result points to constant text: callers neither free it nor write through it, even where a
// CSP structure makes them cast the const away.
const char* GetHashAlgorithmOIDByPubliKeyAlgorithm(const char* oid) {
    const HashByKey* row = findByKey(oid);
    return row ? row->hashOid : "";
}

}  // namespace kelvra
