// Floor for the verification benchmark: read one request frame from standard input and parse
// its body once, as any host must before it can start.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

int main() {
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (input.size() < 4) return 1;
    uint32_t n;
    std::memcpy(&n, input.data(), 4);
    if (input.size() - 4 < n) return 1;
    nlohmann::json request = nlohmann::json::parse(input.begin() + 4, input.begin() + 4 + n);
    // Keep the parse from being optimised away.
    std::fprintf(stderr, "%zu\n", request.size());
    return 0;
}
