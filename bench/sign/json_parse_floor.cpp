// The floor of one request's JSON work: read one frame from a file and parse its body once
// with nlohmann::json, as the host must. Prints the length of "data" so the parse is kept.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FRAME_FILE\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    uint32_t length = 0;
    if (!in.read(reinterpret_cast<char*>(&length), sizeof(length))) return 1;
    std::string body(length, '\0');
    if (!in.read(&body[0], static_cast<std::streamsize>(length))) return 1;
    const nlohmann::json request = nlohmann::json::parse(body);
    std::printf("%zu\n", request.at("data").get_ref<const std::string&>().size());
    return 0;
}
