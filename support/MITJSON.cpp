#include "MITJSON.h"

#include <json/reader.h>

#include <exception>
#include <memory>

#include "Text.h"

namespace tavex {

namespace {

// A whole document: an object or an array and nothing after it.
std::optional<Json::Value> parse(const std::string& utf8) {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    // A key given twice counts once, the later value kept, as other readers do.
    builder.settings_["rejectDupKeys"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string error;
    try {
        if (!reader->parse(utf8.data(), utf8.data() + utf8.size(), &value, &error))
            return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;  // nested past the reader's depth limit
    }
    if (!value.isObject() && !value.isArray()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<Json::Value> MITJSON::objectWithJSONString(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    if (auto v = parse(*text)) return v;
    if (text->front() != '"') return std::nullopt;
    // A bare string stands as a whole document: read it as the one element of an array.
    const std::optional<Json::Value> wrapped = parse('[' + *text + ']');
    if (!wrapped || !wrapped->isArray() || wrapped->empty()) return std::nullopt;
    return (*wrapped)[0];
}

std::optional<Json::Value> MITJSON::objectWithJSONData(const std::string& data) {
    if (!isValidUtf8(data)) return std::nullopt;
    return objectWithJSONString(data);
}

}  // namespace tavex
