// Reads a command line strictly, the same way for both programs: "--name", "--name=value" and
// "--name value" for an option that takes one, a few one-letter aliases, "--" before plain words.
// An unknown option, a missing value, or a value that is really the next option is an error;
// a value that starts with '-' is written --name=VALUE.
#pragma once

#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace tavex {

struct ParsedArguments {
    QList<QPair<QString, QString>> options;  // name without dashes, value ("" for a flag), in order
    QStringList words;                       // everything that is not an option

    bool isSet(const QString& name) const;
    // The value of the last option of that name.
    QString value(const QString& name) const;
};

class ArgumentReader {
  public:
    // For an option name: no value when the option is unknown, else whether it takes a value.
    using Lookup = std::function<std::optional<bool>(const QString& name)>;

    // `shortNames` maps one-letter aliases ("-h") to option names ("help").
    static bool read(const QStringList& arguments, const QMap<QString, QString>& shortNames,
                     const Lookup& lookup, ParsedArguments& out, QString& problem);
};

}  // namespace tavex
