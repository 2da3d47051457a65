#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>

// The plain-text reports of the diagnostic modes and of tavelko-mix: UTF-8 lines of
// name "=" value, each ended by a line feed. Pure functions, any thread.
namespace Report {

// "true" / "false".
QString boolean(bool value);
// The shortest decimal that reads back as the same 32-bit float, always with a fractional part
// and never in exponent form: 0 → "0.0", 0.1f → "0.1", 1e-5f → "0.00001", 3 → "3.0".
// Infinities and NaN read "inf", "-inf", "nan".
QString number(float value);
// The same for a 64-bit value: the shortest decimal that reads back as the same double.
QString number(double value);
// A text in double quotes; quotes, backslashes and control characters are escaped (\" \\ \n
// \r \t, others as \u{XX}) so the value stays on its line.
QString quoted(const QString& text);
// "[" + elements separated by ", " + "]"; "[]" when empty.
QString list(const QList<float>& values);
QString list(const QStringList& texts); // each text quoted

// The lines of one report, in the order added.
class Lines final {
  public:
    // A plain value is written as given, except that line breaks become blanks so that one
    // value never spans two lines.
    Lines& add(const QString& name, const QString& value);
    Lines& add(const QString& name, const char* value) {
        return add(name, QString::fromUtf8(value));
    }
    Lines& add(const QString& name, bool value) { return add(name, boolean(value)); }
    Lines& add(const QString& name, const QList<float>& values) { return add(name, list(values)); }
    Lines& add(const QString& name, const QStringList& texts) { return add(name, list(texts)); }

    QByteArray text() const;
    // Replaces path in one piece (temporary file + rename); an earlier report stays whole
    // if writing fails. Returns false on failure, which callers may ignore.
    bool writeTo(const QString& path) const;

  private:
    QList<std::pair<QString, QString>> m_lines;
};

// A duration argument of a diagnostic mode: a decimal number of seconds (for example "2.5");
// a missing, unparsable, negative or non-finite value gives fallback.
double secondsArgument(const QStringList& args, qsizetype index, double fallback = 5.0);

} // namespace Report
