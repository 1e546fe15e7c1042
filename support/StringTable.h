// The string tables built from support/translations/*.ts (scripts/string-table writes them at
// build time): for each language, its entries sorted by context and source text.
#pragma once

#include <cstddef>

namespace tavex {

enum class Language { English, Chinese };

namespace strings {

struct Entry {
    const char* context;
    const char* source;
    const char* translation;  // UTF-8
};

struct Table {
    const Entry* entries;
    std::size_t size;
};

Table table(Language language);

}  // namespace strings
}  // namespace tavex
