/*
 * Picks Chinese or English from the locale variables, once per process for the default Language,
 * while isChinese() asks the installed instance at each call.
 */
#include "common/Language.h"

bool Language::chinese() const {
    static const bool fromEnv = chineseFromEnvironment(QProcessEnvironment::systemEnvironment());
    return fromEnv;
}

std::unique_ptr<Language> Language::createDefault() {
    return std::make_unique<Language>();
}

bool chineseFromEnvironment(const QProcessEnvironment& env) {
    QString first;
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const QString value = env.value(QString::fromLatin1(name));
        if (value.isEmpty()) continue;
        // LANGUAGE is a colon-separated list; the others hold one locale.
        first = value.section(u':', 0, 0);
        // A list such as ":zh" has an empty first entry, so the search moves on to the next
        // variable.
        if (!first.isEmpty()) break;
    }
    return first.startsWith(QStringLiteral("zh"));
}

bool isChinese() {
    return Language::shared().chinese();
}
