#pragma once

#include "common/Installed.h"

#include <QProcessEnvironment>
#include <memory>

// The user's language: Chinese or English. Read from the environment once; tests install a
// fixed choice through install(). Any thread.
class Language : public InstalledService<Language> {
  public:
    virtual ~Language() = default;
    virtual bool chinese() const;

    static std::unique_ptr<Language> createDefault();
};

// Whether the first preferred language (LANGUAGE, then LC_ALL, LC_MESSAGES, LANG) is Chinese.
bool chineseFromEnvironment(const QProcessEnvironment& env);
// The installed language's choice.
bool isChinese();
