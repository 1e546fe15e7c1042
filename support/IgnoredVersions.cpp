/*
 * Reads and writes a property list that maps version strings to a true or false flag.
 * parseIgnoredVersions walks the text with Reader, a cursor over a string_view that matches one
 * expected token at a time and returns false at the first difference. Any false becomes an empty
 * optional, never a partial map. The expected shape is a plist element holding one dict of key
 * elements, each followed by one value element. ignoredVersionsXml writes that shape back,
 * escaping keys so that '&', '<' and '>' read back as written.
 */
#include "IgnoredVersions.h"

#include <string_view>

#include "Text.h"

namespace tavex {

namespace {

// The few parts of XML a property list uses: elements, character data with the predefined
// and numeric entities, a declaration, a document type and comments.
class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Only the four characters XML counts as white space: space, tab, line feed and carriage
    // return.
    void skipSpace() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                      text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }
    // Skips the declaration, document type and comments before or between elements.
    bool skipMisc() {
        for (;;) {
            skipSpace();
            // Loops so that any mix of these items and white space is passed. An item with no
            // terminator fails instead of running to the end.
            if (rest().starts_with("<?")) {
                if (!skipPast("?>")) return false;
            } else if (rest().starts_with("<!--")) {
                if (!skipPast("-->")) return false;
            } else if (rest().starts_with("<!DOCTYPE")) {
                if (!skipPast(">")) return false;
            } else {
                return true;
            }
        }
    }
    // "<name ...>" or "<name .../>": the name, and whether it closed itself.
    bool openTag(std::string* name, bool* empty) {
        // Refuses a closing tag, so a caller expecting an element treats its parent's end as an
        // error. Attributes are not read: <plist version="1.0"> gives the name "plist".
        if (!skipMisc() || !rest().starts_with("<") || rest().starts_with("</")) return false;
        const size_t end = text_.find('>', at_);
        if (end == std::string_view::npos) return false;
        std::string_view tag = text_.substr(at_ + 1, end - at_ - 1);
        at_ = end + 1;
        *empty = tag.ends_with('/');
        if (*empty) tag.remove_suffix(1);
        *name = std::string(tag.substr(0, tag.find_first_of(" \t\r\n")));
        return !name->empty();
    }
    // Allows white space before '>' ("</key >"). "</keys>" also starts with "</key" but then fails
    // the '>' check.
    bool closeTag(std::string_view name) {
        if (!skipMisc()) return false;
        const std::string close = "</" + std::string(name);
        if (!rest().starts_with(close)) return false;
        at_ += close.size();
        skipSpace();
        if (!rest().starts_with(">")) return false;
        ++at_;
        return true;
    }
    bool atCloseTag() { return skipMisc() && rest().starts_with("</"); }
    // Character data up to the next '<', entities resolved.
    bool text(std::string* out) {
        // With no '<' after the text, the document ends inside an element, and that fails.
        const size_t end = text_.find('<', at_);
        if (end == std::string_view::npos) return false;
        const std::string_view raw = text_.substr(at_, end - at_);
        at_ = end;
        return unescape(raw, out);
    }
    // Skips one element whose start tag was just read, with everything inside it.
    bool skipElement(const std::string& name, bool empty) {
        // Counts nesting: each start tag that does not close itself adds one, each end tag removes
        // one, and comments are skipped whole. Example: after <array>, the tags
        // <string>x</string></array> take the depth 2, 1, 0.
        if (empty) return true;
        int depth = 1;
        while (depth > 0) {
            const size_t lt = text_.find('<', at_);
            if (lt == std::string_view::npos) return false;
            at_ = lt;
            if (rest().starts_with("<!--")) {
                if (!skipPast("-->")) return false;
                continue;
            }
            const bool closing = rest().starts_with("</");
            const size_t gt = text_.find('>', at_);
            if (gt == std::string_view::npos) return false;
            const bool selfClosed = text_[gt - 1] == '/';
            at_ = gt + 1;
            if (closing)
                --depth;
            else if (!selfClosed)
                ++depth;
        }
        (void)name;
        return true;
    }
    // Only white space, comments, declarations and a document type may follow the root element.
    bool atEnd() { return skipMisc() && at_ == text_.size(); }

  private:
    std::string_view rest() const { return text_.substr(at_); }
    bool skipPast(std::string_view end) {
        const size_t found = text_.find(end, at_);
        if (found == std::string_view::npos) return false;
        at_ = found + end.size();
        return true;
    }
    // Resolves the five predefined entities and numeric references. Any other entity, or an '&'
    // with no ';' after it, fails rather than passing through.
    static bool unescape(std::string_view raw, std::string* out) {
        out->clear();
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '&') {
                *out += raw[i];
                continue;
            }
            const size_t semi = raw.find(';', i);
            if (semi == std::string_view::npos) return false;
            const std::string_view name = raw.substr(i + 1, semi - i - 1);
            i = semi;
            if (name == "amp")
                *out += '&';
            else if (name == "lt")
                *out += '<';
            else if (name == "gt")
                *out += '>';
            else if (name == "quot")
                *out += '"';
            else if (name == "apos")
                *out += '\'';
            else if (name.starts_with('#')) {
                const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
                const std::string_view digits = name.substr(hex ? 2 : 1);
                // At most 8 digits keeps the value within even a 32-bit unsigned long before the
                // range check below.
                if (digits.empty() || digits.size() > 8) return false;
                unsigned long code = 0;
                for (const char c : digits) {
                    int v = -1;
                    if (c >= '0' && c <= '9')
                        v = c - '0';
                    else if (hex && c >= 'a' && c <= 'f')
                        v = c - 'a' + 10;
                    else if (hex && c >= 'A' && c <= 'F')
                        v = c - 'A' + 10;
                    if (v < 0) return false;
                    code = code * (hex ? 16 : 10) + static_cast<unsigned long>(v);
                }
                // Refuses zero, values past U+10FFFF and the surrogates D800 to DFFF, so
                // appendUtf8 only gets code points it can encode.
                if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
                    return false;
                appendUtf8(out, code);
            } else {
                return false;
            }
        }
        return true;
    }
    // Encodes in one to four bytes. Example: U+00E9 (233) is below 0x800 and gives 0xC0|3 = 0xC3,
    // then 0x80|41 = 0xA9.
    static void appendUtf8(std::string* out, unsigned long code) {
        if (code < 0x80) {
            *out += static_cast<char>(code);
        } else if (code < 0x800) {
            *out += static_cast<char>(0xC0 | (code >> 6));
            *out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            *out += static_cast<char>(0xE0 | (code >> 12));
            *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            *out += static_cast<char>(0xF0 | (code >> 18));
            *out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    std::string_view text_;
    size_t at_ = 0;
};

// Escapes only '&', '<' and '>', enough for element text, and unescape maps each one back.
std::string escape(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

std::optional<IgnoredVersionMap> parseIgnoredVersions(const std::string& xml) {
    // Input that is empty, holds a '\0' or is not valid UTF-8 is refused before any parsing.
    if (xml.empty() || xml.find('\0') != std::string::npos || !isValidUtf8(xml))
        return std::nullopt;
    Reader reader(xml);
    std::string name;
    bool empty = false;
    // The root must be a plist with content, so a self-closed <plist/> is refused.
    if (!reader.openTag(&name, &empty) || name != "plist" || empty) return std::nullopt;
    // A self-closed <dict/> is accepted and gives an empty map.
    if (!reader.openTag(&name, &empty) || name != "dict") return std::nullopt;
    IgnoredVersionMap entries;
    if (!empty) {
        while (!reader.atCloseTag()) {
            std::string key;
            if (!reader.openTag(&name, &empty) || name != "key") return std::nullopt;
            if (!empty && (!reader.text(&key) || !reader.closeTag("key"))) return std::nullopt;
            if (!reader.openTag(&name, &empty)) return std::nullopt;
            // Only a self-closed <true/> sets the flag. <false/>, <true></true> or any other
            // element gives false, and its content is skipped.
            const bool on = name == "true" && empty;
            if (!reader.skipElement(name, empty)) return std::nullopt;
            // A repeated key keeps the flag of its last entry.
            entries[key] = on;
        }
        if (!reader.closeTag("dict")) return std::nullopt;
    }
    if (!reader.closeTag("plist") || !reader.atEnd()) return std::nullopt;
    return entries;
}

std::string ignoredVersionsXml(const IgnoredVersionMap& entries) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n";
    // Entries come out in the map's iteration order, one tab-indented key line and value line
    // each.
    for (const auto& [version, on] : entries)
        xml += "\t<key>" + escape(version) + "</key>\n\t" + (on ? "<true/>" : "<false/>") + "\n";
    xml += "</dict>\n</plist>\n";
    return xml;
}

}  // namespace tavex
