// Everything the command line prints goes through here: results on standard output, messages and
// progress on standard error, as text or as JSON. Text that came from a gateway is made plain
// before it reaches a terminal.
#pragma once

#include <json/value.h>

#include <ostream>
#include <string>
#include <string_view>

namespace tavex {

class CliOutput {
  public:
    CliOutput(std::ostream& out, std::ostream& err, bool json, bool verbose, bool errIsTerminal);

    bool json() const { return json_; }
    bool verbose() const { return verbose_; }

    // Control characters (C0, DEL, C1: escapes, carriage returns, line feeds, bells), the bidi
    // embeddings, overrides and isolates, and the Unicode line and paragraph separators written
    // as visible escapes ("\x1b", "\u202e"), so that a peer's text cannot move the cursor, forge
    // lines, plant links or turn a line around. Bytes that are not UTF-8 become U+FFFD. The
    // result holds none of them, so applying it twice changes nothing.
    static std::string plain(std::string_view text);
    // True for the characters plain() escapes.
    static bool needsEscape(char32_t c);
    // `value` as one line of compact JSON: keys sorted, numbers in their shortest form (a whole
    // number up to 2^53 without a fraction or exponent), strings as UTF-8 with what JSON must
    // escape and the characters above written as \u escapes. Scripts already read this form.
    static std::string jsonText(const Json::Value& value);

    // Every line of text goes out through plain(): the callers escape what came from a peer, and
    // this catches whatever they missed (paths, a stored value, the system's words).

    // A line of the result (text mode), on standard output.
    void result(const std::string& line);
    // The one JSON object of a command, on a line of its own (jsonText), so the line is safe on
    // a terminal too and still reads back as the same text.
    void object(const Json::Value& object);
    // A message for the user (text mode), on standard error.
    void message(const std::string& line);
    // What is under way, on a terminal only and never with --json.
    void progress(const std::string& line);
    // A failure's detail, shown with --verbose.
    void detail(const std::string& line);
    // A line of the keep-alive's log: time-stamped text, or one JSON object with "event",
    // "message" and "at" (local time, YYYY-MM-DDTHH:MM:SS).
    void event(const std::string& name, const std::string& text,
               Json::Value fields = Json::Value(Json::objectValue));

  private:
    std::ostream& out_;
    std::ostream& err_;
    bool json_;
    bool verbose_;
    bool errIsTerminal_;
};

}  // namespace tavex
