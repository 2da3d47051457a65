/*
 * Turns values into text and collects them as name=value lines that can be written to a file. The
 * Lines overloads for other types first make text of their value and then pass it to the one add()
 * that stores it, so the flattening of line breaks there covers every stored value. text() encodes
 * the pairs in order, and writeTo() puts those bytes in place through a QSaveFile.
 */
#include "common/Report.h"

#include <QSaveFile>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

namespace Report {

QString boolean(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

namespace {
template <typename Float> QString shortestDecimal(Float value) {
    if (std::isnan(value)) return QStringLiteral("nan");
    if (std::isinf(value)) return value > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    // The shortest significant digits that read back as the same value, in scientific form
    // ("3.4028235e+38"), then written out in plain decimal notation.
    char buffer[64];
    // The longest shortest-form double has 24 characters, as in -2.2250738585072014e-308, so the
    // buffer has room to spare.
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (ec != std::errc()) return QStringLiteral("nan");
    const std::string_view text(buffer, std::size_t(end - buffer));
    const std::size_t e = text.find('e');
    const bool negative = text.front() == '-';
    std::string digits;
    for (const char c : text.substr(negative ? 1 : 0, e - (negative ? 1 : 0)))
        if (c != '.') digits += c;
    int exponent = 0;
    // from_chars reads a minus sign but not a plus, so a plus is stepped over.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                    exponent);
    const int before = exponent + 1; // digits before the decimal point
    const int count = int(digits.size());
    std::string out = negative ? "-" : "";
    // 1e-05 has before = -4 and becomes "0." + "0000" + "1"; 3e+00 has before = 1 and count = 1
    // and becomes "3.0"; 1.25e+01 has before = 2 and count = 3 and becomes "12.5".
    if (before <= 0)
        out += "0." + std::string(std::size_t(-before), '0') + digits;
    else if (before >= count)
        out += digits + std::string(std::size_t(before - count), '0') + ".0";
    else
        out += digits.substr(0, std::size_t(before)) + '.' + digits.substr(std::size_t(before));
    return QString::fromLatin1(out.data(), qsizetype(out.size()));
}
} // namespace

// Must not widen to double: the shortest digits depend on the type, and 0.1f as a double would
// read 0.10000000149011612.
QString number(float value) {
    return shortestDecimal(value);
}
QString number(double value) {
    return shortestDecimal(value);
}

QString quoted(const QString& text) {
    QString out;
    out.reserve(text.size() + 2);
    out += u'"';
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'"':
            out += QStringLiteral("\\\"");
            break;
        case u'\\':
            out += QStringLiteral("\\\\");
            break;
        case u'\n':
            out += QStringLiteral("\\n");
            break;
        case u'\r':
            out += QStringLiteral("\\r");
            break;
        case u'\t':
            out += QStringLiteral("\\t");
            break;
        default:
            if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == QChar::LineSeparator ||
                c == QChar::ParagraphSeparator)
                out += QStringLiteral("\\u{%1}").arg(c.unicode(), 0, 16);
            else
                out += c;
        }
    }
    out += u'"';
    return out;
}

QString list(const QList<float>& values) {
    QStringList parts;
    parts.reserve(values.size());
    for (const float v : values)
        parts << number(v);
    return u'[' + parts.join(QStringLiteral(", ")) + u']';
}

QString list(const QStringList& texts) {
    QStringList parts;
    parts.reserve(texts.size());
    for (const QString& t : texts)
        parts << quoted(t);
    return u'[' + parts.join(QStringLiteral(", ")) + u']';
}

Lines& Lines::add(const QString& name, const QString& value) {
    QString flat = value;
    // The pair is replaced first so that it leaves one blank; the loop below would leave two.
    flat.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    for (QChar& c : flat) {
        if (c == u'\n' || c == u'\r' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = u' ';
    }
    m_lines.append({name, flat});
    return *this;
}

QByteArray Lines::text() const {
    QByteArray out;
    for (const auto& [name, value] : m_lines)
        out += (name + u'=' + value + u'\n').toUtf8();
    return out;
}

bool Lines::writeTo(const QString& path) const {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    const QByteArray bytes = text();
    // A short write counts as a failure, and cancelling keeps the partial text from replacing
    // path.
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

double secondsArgument(const QStringList& args, qsizetype index, double fallback) {
    if (index < 0 || index >= args.size()) return fallback;
    bool ok = false;
    const double value = args[index].trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value) || value < 0) return fallback;
    return value;
}

} // namespace Report
