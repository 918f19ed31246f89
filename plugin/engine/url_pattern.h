#pragma once
// UrlPattern: the small family of regular expressions the list importer writes (literal text,
// ".*", the separator group, a "^" or host-anchor start, a "$" end), recognised from a rule's
// text and matched without the regular-expression library, with exactly the answer PCRE2 gives
// for the same text searched caselessly. A rule whose text is such a pattern needs no compiled
// expression (its validity is known: every text of the family compiles), and the rule index
// keys its host rules by host.
//
// The family, as text (each piece means the same to PCRE2 and to JavaScript):
//   start   nothing (search anywhere), "^" (the subject's start), or the host anchor
//           kHostAnchor: "^scheme://" then, optionally, anything up to a "." or "@" before the
//           first "/", "?" or "#" (the host's start or a label boundary in it)
//   body    literal characters (letters, digits, !"%&',-:;<=>@_`~ as they stand, and
//           \ ^ $ . | ? * + ( ) [ ] { } / # escaped with a backslash), ".*" (any run), and the
//           separator group kSeparator (one character that is not a letter, digit, "_", "-",
//           ".", "%" or a byte of 0x80 or more; or the end of the subject)
//   end     nothing, or "$"
// Subjects holding a line feed (where "." and "$" differ from plain text) are left to the
// regular-expression library by the callers (see needsLibrary).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class UrlPattern {
public:
    static constexpr std::string_view kHostAnchor = "^[\\w.+-]+:\\/\\/([^\\/?#]*[.@])?";
    static constexpr std::string_view kSeparator = "([^\\w%.\\x80-\\xff-]|$)";
    static constexpr std::string_view kAny = ".*";

    enum class Start : uint8_t { Anywhere, SubjectStart, HostAnchor };

    // The pattern a text spells, or nullopt when the text is not of the family (or the
    // regular-expression library on this system reads "." and "$" differently).
    static std::optional<UrlPattern> parse(std::string_view text);

    // Whether the pattern occurs in subject (the subject must hold no line feed).
    bool match(std::string_view subject) const;
    // Subjects whose answer only the regular-expression library gives.
    static bool needsLibrary(std::string_view subject) { return subject.find('\n') != std::string_view::npos; }

    Start start() const { return start_; }
    bool endAnchored() const { return endAnchor_; }
    // A host rule: the host anchor, literal host characters and a separator, nothing else; host()
    // is the host in lower case.
    bool isHostRule() const { return hostRule_; }
    std::string host() const;
    // The host anchor followed by a host and a separator, whatever comes after (||host^...):
    // the host in lower case, else empty. Every match then starts at a place the host anchor
    // allows with exactly that host up to the first separator character.
    std::string leadingHost() const;
    // The literal runs (lower case) every match holds, the host anchor's "://" included.
    std::vector<std::string> literals() const;
    // The whole tokens every match holds: runs of ASCII letters and digits (lower case) that
    // the pattern bounds on both sides (by another literal character, a separator, the host
    // anchor or an anchored end), so that each stands in the subject as a whole token between
    // characters that are not letters or digits.
    std::vector<std::string> tokens() const;

    // The text of the host rule for host (lower-case letters, digits, ".", "-", "_", "%").
    static std::string hostRuleText(std::string_view host);
    // Characters a body writes as they stand, and those it escapes.
    static bool isPlainLiteral(char c);
    static bool isEscapedLiteral(char c);
    // A character the separator consumes.
    static bool isSeparatorChar(unsigned char c) {
        const bool alnum = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
        return c < 0x80 && !alnum && c != '_' && c != '-' && c != '.' && c != '%';
    }
    // Characters a host rule's host is made of.
    static bool isHostChar(char c);

    // For the index: the start positions the host anchor allows in subject (empty when the
    // subject has no "scheme://"), in ascending order.
    static void hostAnchorStarts(std::string_view subject, std::vector<size_t>& starts);

private:
    // Body program: one byte per token, a literal as its lower-case character, kAnyToken and
    // kSepToken for the others (control bytes, which no literal is).
    static constexpr char kAnyToken = '\x01';
    static constexpr char kSepToken = '\x02';

    // Where segment seg (tokens [from, to) of the program, no kAnyToken) matches at pos:
    // the end position, or npos.
    size_t segmentAt(std::string_view s, size_t pos, size_t from, size_t to) const;
    bool matchFrom(std::string_view s, size_t pos) const;

    Start start_ = Start::Anywhere;
    bool endAnchor_ = false;
    bool hostRule_ = false;
    uint32_t firstAny_ = 0;  // index of the first kAnyToken, or the program's size
    std::string program_;
};
