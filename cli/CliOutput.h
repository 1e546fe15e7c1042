// Everything the command line prints goes through here: results on standard output, messages and
// progress on standard error, as text or as JSON. Text that came from a gateway is made plain
// before it reaches a terminal.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QTextStream>

namespace tavex {

class CliOutput {
  public:
    CliOutput(QTextStream& out, QTextStream& err, bool json, bool verbose, bool errIsTerminal);

    bool json() const { return json_; }
    bool verbose() const { return verbose_; }

    // Control characters (C0, DEL, C1: escapes, carriage returns, line feeds, bells), the bidi
    // embeddings, overrides and isolates, and the Unicode line and paragraph separators written
    // as visible escapes ("\x1b", "\u202e"), so that a peer's text cannot move the cursor, forge
    // lines, plant links or turn a line around. The result holds none of them, so applying it
    // twice changes nothing.
    static QString plain(const QString& text);
    // True for the characters plain() escapes.
    static bool needsEscape(char16_t c);

    // Every line of text goes out through plain(): the callers escape what came from a peer, and
    // this catches whatever they missed (paths, a stored value, the system's words).

    // A line of the result (text mode), on standard output.
    void result(const QString& line);
    // The one JSON object of a command, on a line of its own. Besides what JSON must escape,
    // DEL, C1 and the characters above are written as \u escapes, so the line is safe on a
    // terminal too and still reads back as the same text.
    void object(const QJsonObject& object);
    // A message for the user (text mode), on standard error.
    void message(const QString& line);
    // What is under way, on a terminal only and never with --json.
    void progress(const QString& line);
    // A failure's detail, shown with --verbose.
    void detail(const QString& line);
    // A line of the keep-alive's log: time-stamped text, or one JSON object with "event",
    // "message" and "at" (when).
    void event(const QString& name, const QString& text, QJsonObject fields = {});

  private:
    QTextStream& out_;
    QTextStream& err_;
    bool json_;
    bool verbose_;
    bool errIsTerminal_;
};

}  // namespace tavex
