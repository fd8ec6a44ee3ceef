// Parses one JSON text the way the host's requests are parsed (exactly one value, comments
// refused, the last of duplicate members kept), moving every string into the document
// instead of copying it.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvra {

namespace jsonparse {

class MovingDomBuilder {
public:
    using json = nlohmann::json;
    explicit MovingDomBuilder(json& root) : root_(root) {}

    bool null() { return place(json(nullptr)) != nullptr; }
    bool boolean(bool v) { return place(json(v)) != nullptr; }
    bool number_integer(json::number_integer_t v) { return place(json(v)) != nullptr; }
    bool number_unsigned(json::number_unsigned_t v) { return place(json(v)) != nullptr; }
    bool number_float(json::number_float_t v, const json::string_t&) { return place(json(v)) != nullptr; }
    bool string(json::string_t& v) { return place(json(std::move(v))) != nullptr; }
    bool binary(json::binary_t& v) { return place(json::binary(std::move(v))) != nullptr; }
    bool start_object(std::size_t) {
        stack_.push_back(place(json::object()));
        return true;
    }
    bool key(json::string_t& k) {
        slot_ = &(*stack_.back())[std::move(k)];
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        stack_.push_back(place(json::array()));
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        throw std::invalid_argument(ex.what());
    }

private:
    json* place(json&& v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        json* top = stack_.back();
        if (top->is_array()) {
            auto& arr = top->get_ref<json::array_t&>();
            arr.push_back(std::move(v));
            return &arr.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }

    json& root_;
    std::vector<json*> stack_;
    json* slot_ = nullptr;
};

// Throws std::invalid_argument on a syntax error. Blocks that the parser frees on the way
// (its token buffers, a half-built document) are wiped: they may hold a PIN.
nlohmann::json parse(const char* first, const char* last);

// A request body parsed exactly as parse() parses it. The common shape (one flat object
// whose "data" member is a long string of printable ASCII) is taken straight from the
// buffer: the parser reads the body with that string cut out, and the body's own storage
// becomes the "data" string, so the text exists once. Either way `body` is consumed and
// every byte of it that does not end up in the result is wiped.
nlohmann::json parseRequest(std::string& body);

// The shortcut alone: false, and `body` untouched, when the body does not have its shape.
// Otherwise as parseRequest. Kept apart so that both ways can be compared on one input.
bool parseFlatRequest(std::string& body, nlohmann::json& out);

}  // namespace jsonparse

}  // namespace kelvra
