// Floor for the verification benchmark: read one request frame from standard input in one
// piece and parse its body once, as any host must before it can start.
#include <cstdint>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

int main() {
    uint32_t n = 0;
    if (std::fread(&n, 4, 1, stdin) != 1) return 1;
    std::string body(n, '\0');
    if (std::fread(body.data(), 1, n, stdin) != n) return 1;
    nlohmann::json request = nlohmann::json::parse(body);
    // Keep the parse from being optimised away.
    std::fprintf(stderr, "%zu\n", request.size());
    return 0;
}
