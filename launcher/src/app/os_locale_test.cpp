/*
 * Checks preferred_ui_language against a table of fake environments, each served through a
 * map-backed lookup. The table covers variable order, skipped C and POSIX values, stripped
 * codesets and modifiers, invalid UTF-8, and LANGUAGE's first-item rule.
 */
#include "launcher/src/app/os_locale.h"

#include <gtest/gtest.h>

#include <map>

namespace launcher {
namespace {

TEST(PreferredUiLanguage, FirstUsableVariableInOrder) {
    struct Case {
        std::map<std::string, std::string> env;
        std::optional<std::string> expected;
    };
    // "C.UTF-8" shows that the codeset is stripped before the C test, and "\xff_JP" exercises the
    // UTF-8 check.
    const Case cases[] = {
        {{}, std::nullopt},
        {{{"LANG", "ja_JP.UTF-8"}}, "ja-JP"},
        {{{"LANG", "en_US"}}, "en-US"},
        {{{"LANG", "de_DE@euro"}}, "de-DE"},
        {{{"LANG", "sr_RS.UTF-8@latin"}}, "sr-RS"},
        {{{"LANG", "fr"}}, "fr"},
        {{{"LANG", "C"}}, std::nullopt},
        {{{"LANG", "C.UTF-8"}}, std::nullopt},
        {{{"LANG", "POSIX"}}, std::nullopt},
        {{{"LANG", ""}}, std::nullopt},
        {{{"LANG", ".UTF-8"}}, std::nullopt},
        {{{"LANG", "\xff_JP"}}, std::nullopt},
        {{{"LANGUAGE", "ja_JP:en_US"}, {"LANG", "en_US.UTF-8"}}, "ja-JP"},
        {{{"LANGUAGE", ""}, {"LC_ALL", "de_DE.UTF-8"}}, "de-DE"},
        {{{"LANGUAGE", ":ja"}, {"LC_MESSAGES", "pt_BR"}}, "pt-BR"},  // only the first item counts
        {{{"LC_ALL", "C"}, {"LC_MESSAGES", "es_ES"}, {"LANG", "en_US"}}, "es-ES"},
        {{{"LC_ALL", "it_IT"}, {"LC_MESSAGES", "es_ES"}, {"LANG", "en_US"}}, "it-IT"},
        {{{"LC_MESSAGES", "POSIX"}, {"LANG", "nb_NO.ISO-8859-1"}}, "nb-NO"},
    };
    for (const Case& c : cases) {
        // A missing key gives null, as an unset variable does; c.env outlives each call, so the
        // returned c_str stays valid.
        const auto lookup = [&](const char* name) -> const char* {
            const auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        std::string shown;
        // Lists the case's variables in the failure message so a failing row can be identified.
        for (const auto& [k, v] : c.env) shown += k + "=" + v + " ";
        EXPECT_EQ(preferred_ui_language(lookup), c.expected) << shown;
    }
}

}  // namespace
}  // namespace launcher
