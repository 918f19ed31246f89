#pragma once
// The reader of filter lists in Adblock Plus syntax (EasyList, EasyPrivacy ...): each line
// becomes a rule of the engine ("regex_match" in one of the four block/allow lists) that
// blocks exactly the addresses the list's rule blocks, or is skipped with a reason when the
// rule model cannot say what it says (element hiding, options such as $third-party, $domain=
// or resource types) or the line is malformed. Nothing is ever widened: a rule with any option
// is skipped, never converted without it.
//
// The mapping (README.md, "Importing filter lists"):
//   ||host^          -> "Block Domains": UrlPattern::hostRuleText(host), the host anchor, the
//                       host and a separator (the host itself or any host ending in ".host")
//   other addresses  -> "Block": "||" the host anchor, "|" at either end "^" / "$", "*" ".*",
//                       "^" the separator group, everything else literal (escaped)
//   /regex/          -> "Block": the expression itself, when both PCRE2 and JavaScript read it
//                       the same way
//   @@...            -> the same in "Allow Domains" / "Allow"
// Hosts outside ASCII are written in their IDNA (punycode) form, other characters outside
// ASCII as the percent-escaped UTF-8 the browser sends.

#include <optional>
#include <string>
#include <string_view>

namespace abp {

enum class LineKind { Blank, Comment, Rule, Skipped };

// Why a line gave no rule; the names are the keys of the import report.
enum class SkipReason { Cosmetic, ThirdParty, Domain, ResourceType, Csp, Redirect, OtherOption, RegularExpression, Malformed, Cancelled };
inline constexpr int kSkipReasons = 10;
const char* reasonName(SkipReason reason);

struct LineResult {
    LineKind kind = LineKind::Blank;
    // A rule: the rules-file list it goes to ("Block Domains", "Block", "Allow Domains",
    // "Allow"), its type and text.
    std::string list, type, text;
    // Skipped: why, with a short explanation.
    SkipReason reason = SkipReason::Malformed;
    std::string detail;
};

// The line without surrounding blanks and CR.
std::string_view trimmed(std::string_view line);

// One line of a list (without its line end; a trailing CR and surrounding blanks are ignored).
LineResult convertLine(std::string_view line);

// For a line with the $badfilter option: the rule it cancels (the same line without that
// option), which a reader of the lists skips with the reason Cancelled; nullopt otherwise.
std::optional<std::string> badfilterTarget(std::string_view line);

}  // namespace abp
