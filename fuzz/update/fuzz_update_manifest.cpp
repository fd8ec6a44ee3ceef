// The manifest as a hostile server could send it: the size and zero-byte checks, parsing, the
// member checks, the signed text, the strict Base64 of the signature and its verification,
// and what the handler reads behind a signature that holds. The target trusts the test key,
// so that the signed seeds pass and their re-formatted mutations reach that far.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "base64.h"
#include "json_text.h"
#include "update.h"
#include "update_verify.h"

using namespace kelvra;

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool is(const char* code, const char* expected) { return code != nullptr && std::strcmp(code, expected) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    nlohmann::json manifest;
    const char* error = nullptr;
    try {
        error = checkManifest(text, manifest);
    } catch (const nlohmann::json::exception&) {
        return 0;  // a member of the wrong type: the loop answers it
    }
    if (error != nullptr) {
        check(is(error, "ERR_MANIFEST_PARSE_ERROR") || is(error, "ERR_MANIFEST_SIGNATURE_INVALID"));
        if (text.find('\0') != std::string::npos) check(is(error, "ERR_MANIFEST_PARSE_ERROR"));
        return 0;
    }

    // Accepted: no zero byte, one object with the three members and a 64-byte signature.
    check(text.find('\0') == std::string::npos);
    check(manifest.is_object() && manifest.contains("version") && manifest.contains("files"));
    std::string signature;
    check(base64_decode_strict(manifest.at("manifest_signature").get<std::string>(), signature));
    check(signature.size() == 64);

    // The same manifest in its compact form holds too, over the same signed text.
    const std::string signedText = manifestSignedText(manifest);
    nlohmann::json again;
    check(checkManifest(toCompactJson(manifest), again) == nullptr);
    check(manifestSignedText(again) == signedText);
    // Every other change of a member is refused; trailing bytes after a zero byte too.
    nlohmann::json changed = manifest;
    if (changed.contains("x-fuzz"))
        changed.erase("x-fuzz");
    else
        changed["x-fuzz"] = true;
    check(is(checkManifest(toCompactJson(changed), again), "ERR_MANIFEST_SIGNATURE_INVALID"));
    check(is(checkManifest(text + std::string(1, '\0') + "{}", again), "ERR_MANIFEST_PARSE_ERROR"));

    // What the handler reads next; type errors end it in the loop.
    try {
        const int order = compareVersions(manifest.at("version").get<std::string>(), getHostVersion());
        check(order >= -1 && order <= 1);
        const auto [platform, arch] = getPlatformAndArch();
        const nlohmann::json& files = manifest.at("files");
        if (order > 0 && files.is_object() && files.contains(platform + "/" + arch + "/host")) {
            const nlohmann::json& entry = files.at(platform + "/" + arch + "/host");
            check(entry.at("sha512").get<std::string>().size() < size);
            const std::string fileSignature = entry.at("signature").get<std::string>();
            std::string bytes;
            // Strict Base64 round trip: the text is as long as the encoding of what it gives.
            if (base64_decode_strict(fileSignature, bytes))
                check(base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()).size() ==
                      fileSignature.size());
        }
    } catch (const nlohmann::json::exception&) {
    }
    return 0;
}
