#include "ArgumentReader.h"

#include <QCoreApplication>

namespace tavex {

namespace {

QString tr(const char* text) {
    return QCoreApplication::translate("TavexCli", text);
}

// A value that is really the next option ("--account --password-stdin").
bool looksLikeOption(const QString& value) {
    return value.startsWith(QLatin1String("--")) ||
           (value.size() >= 2 && value[0] == '-' && value[1].isLetter());
}

}  // namespace

bool ParsedArguments::isSet(const QString& name) const {
    for (const auto& o : options)
        if (o.first == name) return true;
    return false;
}

QString ParsedArguments::value(const QString& name) const {
    QString v;
    for (const auto& o : options)
        if (o.first == name) v = o.second;
    return v;
}

bool ArgumentReader::read(const QStringList& arguments, const QMap<QString, QString>& shortNames,
                          const Lookup& lookup, ParsedArguments& out, QString& problem) {
    bool endOfOptions = false;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& arg = arguments[i];
        if (endOfOptions || !arg.startsWith('-') || arg == QLatin1String("-")) {
            out.words.append(arg);
            continue;
        }
        if (arg == QLatin1String("--")) {
            endOfOptions = true;
            continue;
        }
        QString name;
        std::optional<QString> value;
        if (shortNames.contains(arg)) {
            name = shortNames.value(arg);
        } else if (arg.startsWith(QLatin1String("--"))) {
            name = arg.mid(2);
            if (const qsizetype eq = name.indexOf('='); eq >= 0) {
                value = name.mid(eq + 1);
                name = name.left(eq);
            }
        } else {
            problem = tr("unknown option '%1'").arg(arg);
            return false;
        }
        const std::optional<bool> takesValue = lookup(name);
        if (!takesValue) {
            problem = tr("unknown option '--%1'").arg(name);
            return false;
        }
        if (*takesValue && !value) {
            if (i + 1 >= arguments.size() || looksLikeOption(arguments[i + 1])) {
                problem = tr("--%1 wants a value (write --%1=VALUE for one that starts with '-')")
                              .arg(name);
                return false;
            }
            value = arguments[++i];
        } else if (!*takesValue && value) {
            problem = tr("--%1 takes no value").arg(name);
            return false;
        }
        out.options.append({name, value.value_or(QString())});
    }
    return true;
}

}  // namespace tavex
