/*
 * Puts what the documents quote and what the sources print into comparable strings, then matches
 * one against the other. README cells and manual tags become words in which the bytes PLACEHOLDER
 * and ANYTHING mark filled-in and left-out parts. A small hand-written scanner collects the
 * sources' string constants, and these are cut at printf conversions and line feeds into pieces.
 * unprinted_part() goes from document to source, laying pieces end to end over the quoted words;
 * quoted_somewhere() goes from source to document, looking for a text's pieces in order. No state
 * outlives a call.
 */
#include "readme.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "images.h"
#include "tool_under_test.h"

namespace {

std::string file_text(const std::string &path) {
    image_bytes bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// ASCII only, so the locale has no say, and a negative char needs no cast as it would for isalpha.
bool is_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The README's names for what a run fills in.
const char *const README_NAMES[] = {"REASON", "PATH", "DIR", "OFFS", "SIZE", "N", "NAME", "VALUE"};

// The length of the README's name for a filled-in part at `at` in `s`, or 0: a whole word,
// or the digits of a number after 0x.
size_t readme_name_at(const std::string &s, size_t at) {
    // In "0xOFFS" the x before the name is itself a letter, so without the 0x case the name would
    // be missed.
    bool starts = at == 0 || !is_letter(s[at - 1]) || (at >= 2 && s.compare(at - 2, 2, "0x") == 0);
    for (const char *name : README_NAMES) {
        size_t n = std::char_traits<char>::length(name);
        // The letter test after the name makes the order of README_NAMES irrelevant: at "NAME",
        // "N" fails because an A follows.
        if (starts && s.compare(at, n, name) == 0 && (at + n == s.size() || !is_letter(s[at + n])))
            return n;
    }
    return 0;
}

// Replaces names and "..." by their marker bytes, left to right: "at 0xOFFS: REASON" becomes "at
// 0x", PLACEHOLDER, ": ", PLACEHOLDER.
std::string readme_words(const std::string &quoted) {
    std::string words;
    for (size_t i = 0; i < quoted.size();) {
        size_t name = readme_name_at(quoted, i);
        if (quoted.compare(i, 3, "...") == 0) {
            words += ANYTHING;
            i += 3;
        } else if (name > 0) {
            words += PLACEHOLDER;
            i += name;
        } else {
            words += quoted[i++];
        }
    }
    return words;
}

// The arguments of a macro line: words, or double-quoted strings that may hold spaces.
std::vector<std::string> macro_arguments(const std::string &rest) {
    std::vector<std::string> args;
    size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && rest[i] == ' ')
            ++i;
        if (i == rest.size())
            break;
        std::string arg;
        // An empty "" still yields an argument, which matters to manual_line(): fonts alternate by
        // argument position.
        if (rest[i] == '"') {
            for (++i; i < rest.size() && rest[i] != '"'; ++i)
                arg += rest[i];
            ++i;
        } else {
            for (; i < rest.size() && rest[i] != ' '; ++i)
                arg += rest[i];
        }
        args.push_back(arg);
    }
    return args;
}

// Text of the page as it is shown: escapes read, font changes dropped, \et a tab.
std::string roff_text(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        // Tested before the plain \e: the page writes a printed \t as \et, which would otherwise
        // come out as a backslash and a t.
        if (c == 'e' && i + 1 < s.size() && s[i + 1] == 't') {
            out += '\t';
            ++i;
        } else if (c == 'e') {
            out += '\\';
        } else if (c == 'f') {
            ++i; // the font's letter
        } else if (c == '(' && i + 2 < s.size()) {
            std::string glyph = s.substr(i + 1, 2);
            // A glyph not named here is dropped.
            out += glyph == "aq" ? "'" : glyph == "dq" ? "\"" : glyph == "em" ? "--" : "";
            i += 2;
        } else if (c == '&') {
            // nothing
        } else if (c == '~' || c == ' ') {
            out += ' ';
        } else {
            out += c; // \- and the like
        }
    }
    return out;
}

// A line of the page as shown; in a tag, each word in italics becomes a placeholder.
std::string manual_line(const std::string &line, bool tag) {
    if (line.empty() || line[0] != '.')
        return roff_text(line);
    size_t space = line.find(' ');
    std::string macro = line.substr(1, space == std::string::npos ? std::string::npos : space - 1);
    std::vector<std::string> args =
        macro_arguments(space == std::string::npos ? "" : line.substr(space + 1));
    // A one-font macro is doubled so that one alternation rule serves all: .B gives "BB", .BR
    // stays "BR".
    const std::string fonts = macro == "B" || macro == "I" ? macro + macro : macro;
    if (fonts.size() != 2 || fonts.find_first_not_of("BIR") != std::string::npos)
        return ""; // .TP, .PP, .EX and the like
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        // .B and .I part their arguments with a space; the alternating macros join them, so in a
        // tag ".BI 0x OFFS" gives "0x" and one placeholder.
        if (i > 0 && (macro == "B" || macro == "I"))
            out += ' ';
        bool italic = fonts[i % 2] == 'I';
        for (char c : roff_text(args[i])) {
            // What is filled in is a placeholder, its separators kept (xx:xx:xx).
            bool filled =
                italic && tag && (is_letter(c) || std::isdigit(static_cast<unsigned char>(c)));
            // A run of filled letters and digits collapses into one placeholder, so "xx:xx" in
            // italics gives two with the colon between them.
            if (!filled)
                out += c;
            else if (out.empty() || out.back() != PLACEHOLDER)
                out += PLACEHOLDER;
        }
    }
    return out;
}

// Reads one string literal. On entry *i is at the opening quote, on return at the closing one,
// which the caller's own loop step then passes.
std::string unescaped_c(const std::string &s, size_t *i) {
    std::string out;
    for (++*i; *i < s.size() && s[*i] != '"'; ++*i) {
        char c = s[*i];
        if (c != '\\') {
            out += c;
            continue;
        }
        c = s[++*i];
        if (c == 'n')
            out += '\n';
        else if (c == 't')
            out += '\t';
        else if (c == 'x' || (c >= '0' && c <= '7')) {
            // Up to two digits follow \x; an octal escape has up to three, counting the one
            // already in c. "\033" gathers "033", which is 27.
            bool hex = c == 'x';
            std::string digits = hex ? "" : std::string(1, c);
            while (*i + 1 < s.size() && digits.size() < (hex ? 2u : 3u) &&
                   std::isxdigit(static_cast<unsigned char>(s[*i + 1])) &&
                   (hex || (s[*i + 1] >= '0' && s[*i + 1] <= '7')))
                digits += s[++*i];
            out += static_cast<char>(std::stoi(digits, nullptr, hex ? 16 : 8));
        } else
            out += c; // \\ \" \'
    }
    return out;
}

// The string constants of one source file.
void file_texts(const std::string &path, const std::string &name, std::vector<source_text> *out) {
    std::string s = file_text(path);
    int line = 1, at_line = 0;
    // Adjacent literals gather here until another token comes, since the compiler joins them into
    // one string.
    std::string pending;
    bool has_pending = false, line_start = true;
    // -1 is outside, 0 is after the word but before its parenthesis, and above that is the nesting
    // depth.
    int assert_depth = -1; // inside static_assert( ... ): its message is no output
    auto flush = [&] {
        if (has_pending && assert_depth < 0)
            out->push_back({pending, name + ":" + std::to_string(at_line)});
        pending.clear();
        has_pending = false;
    };
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // A line feed does not flush, so literals on successive lines are still joined.
        if (c == '\n') {
            ++line;
            line_start = true;
            continue;
        }
        if (c == ' ' || c == '\t')
            continue;
        if (s.compare(i, 2, "//") == 0) {
            // Stops just before the line feed, so that the next step lands on it and the line is
            // counted. On a last line without one, the step reaches npos and the loop ends.
            i = s.find('\n', i) - 1;
            continue;
        }
        if (s.compare(i, 2, "/*") == 0) {
            size_t end = s.find("*/", i);
            // The jump over a block comment passes its line feeds, so they are counted here to
            // keep the reported lines right.
            line += static_cast<int>(std::count(s.begin() + i, s.begin() + end, '\n'));
            i = end + 1;
            continue;
        }
        bool at_start = line_start;
        line_start = false;
        // The quoted name of a header would otherwise be taken for a string constant. Other
        // directives are scanned as usual, so strings in a #define are kept.
        if (c == '#' && at_start && s.compare(i, 8, "#include") == 0) {
            i = s.find('\n', i) - 1;
            continue;
        }
        if (c == '"') {
            // A joined text is reported at the line of its first literal.
            if (!has_pending)
                at_line = line;
            pending += unescaped_c(s, &i);
            has_pending = true;
            continue;
        }
        // Must come before the branches below: the parenthesis that closes static_assert resets
        // assert_depth, and flushing after that would let the message through.
        flush();
        if (c == '\'') {
            // Skips character literals, lest '"' open a string; the extra step over a backslash
            // keeps '\'' from ending early.
            for (++i; s[i] != '\''; ++i)
                i += s[i] == '\\';
        } else if (is_letter(c) || c == '_') {
            // Takes the whole identifier, so that a longer name containing static_assert does not
            // count.
            size_t end = i;
            while (end < s.size() && (is_letter(s[end]) || s[end] == '_' ||
                                      std::isdigit(static_cast<unsigned char>(s[end]))))
                ++end;
            if (s.compare(i, end - i, "static_assert") == 0)
                assert_depth = 0;
            i = end - 1;
        } else if (c == '(' && assert_depth >= 0) {
            // For static_assert(sizeof(x) == 4, "...") the depth goes 0, 1, 2, 1 and, at the last
            // parenthesis, back to -1.
            ++assert_depth;
        } else if (c == ')' && assert_depth > 0 && --assert_depth == 0) {
            assert_depth = -1;
        }
    }
    flush();
}

// Goes through `dir` depth first. `prefix` is the path from the starting directory, so that
// `where` reads like "sub/file.cpp:12". A directory that cannot be opened adds nothing.
void walk_sources(const std::string &dir, const std::string &prefix,
                  std::vector<source_text> *out) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    std::vector<std::string> names;
    // Leaving out names with a leading dot also leaves out "." and "..", which would make the
    // recursion endless.
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(d);
    // readdir gives no set order; sorting makes the result the same on every machine.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        std::string path = dir + "/" + name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0)
            continue;
        size_t dot = name.rfind('.');
        std::string ext = dot == std::string::npos ? "" : name.substr(dot);
        if (S_ISDIR(st.st_mode))
            walk_sources(path, prefix + name + "/", out);
        else if (ext == ".cpp" || ext == ".h")
            file_texts(path, prefix + name, out);
    }
}

// The length of the printf conversion at `at` in `text` (%s, %02X, %04lX, %.1s and the
// like), or 0.
size_t conversion_at(const std::string &text, size_t at) {
    if (text[at] != '%')
        return 0;
    // Passes flags, width, precision and length in turn; an npos from one search carries through
    // the next ones to the final size test. "%04lX" ends with i at 4, giving length 5.
    size_t i = text.find_first_not_of("-+ #0", at + 1);
    i = text.find_first_not_of("0123456789*", i);
    if (i < text.size() && text[i] == '.')
        i = text.find_first_not_of("0123456789*", i + 1);
    i = text.find_first_not_of("hlzjt", i);
    return i < text.size() && std::strchr("diouxXcsp", text[i]) != nullptr ? i + 1 - at : 0;
}

// What `text` prints as it stands: the stretches between its conversions and line feeds.
std::vector<std::string> pieces_of(const std::string &text) {
    // The last piece is the one being filled, and a new one opens only when it is not empty, so no
    // empty pieces arise: "lock %s: %d\n" gives "lock " and ": ".
    std::vector<std::string> pieces(1);
    for (size_t i = 0; i < text.size(); ++i) {
        size_t conversion = conversion_at(text, i);
        if (conversion > 0 || text[i] == '\n') {
            if (!pieces.back().empty())
                pieces.emplace_back();
            i += conversion > 0 ? conversion - 1 : 0;
        } else {
            pieces.back() += text[i];
        }
    }
    if (pieces.back().empty())
        pieces.pop_back();
    return pieces;
}

// Pools the pieces of all texts, so a quoted line may be made up from several strings.
std::vector<std::string> printed_pieces(const std::vector<source_text> &texts) {
    std::vector<std::string> pieces;
    for (const source_text &t : texts)
        for (const std::string &p : pieces_of(t.text))
            pieces.push_back(p);
    return pieces;
}

// Whether the pieces are in `text` one after another, anything between them.
bool in_order(const std::string &text, const std::vector<std::string> &pieces) {
    // Taking the earliest find each time is enough, as it leaves the most text for the pieces
    // after it. An empty list is true: a text such as "%s\n" has no words of its own to look for.
    size_t at = 0;
    for (const std::string &p : pieces) {
        at = text.find(p, at);
        if (at == std::string::npos)
            return false;
        at += p.size();
    }
    return true;
}

// Whether `words` is pieces laid end to end; `open_start` lets the first start inside a
// piece and `open_end` the last end inside one (beside words left out).
bool tiled(const std::string &words, const std::vector<std::string> &pieces, bool open_start,
           bool open_end) {
    // Words lying wholly inside one piece, with neither end at its edge, are beyond the table
    // below, so they are tested first.
    if (open_start && open_end)
        for (const std::string &p : pieces)
            if (p.find(words) != std::string::npos)
                return true;
    size_t n = words.size();
    // reached[k] says that the first k characters of `words` can be covered.
    std::vector<bool> reached(n + 1, false);
    reached[0] = true;
    // Here the tail of a piece may cover the start of the words, its beginning being among those
    // left out.
    if (open_start)
        for (const std::string &p : pieces)
            for (size_t k = 1; k <= std::min(n, p.size()); ++k)
                if (p.compare(p.size() - k, k, words, 0, k) == 0)
                    reached[k] = true;
    // Pieces are not empty, so marks are set only further on, and one pass from left to right
    // settles them.
    for (size_t i = 0; i < n; ++i) {
        if (!reached[i])
            continue;
        for (const std::string &p : pieces) {
            if (words.compare(i, p.size(), p) == 0 && i + p.size() <= n)
                reached[i + p.size()] = true;
            // With pieces "cannot read " and "the copy", the words "cannot read the co" reach 12,
            // and the 6 characters left begin the second piece.
            if (open_end && p.size() > n - i && p.compare(0, n - i, words, i, n - i) == 0)
                reached[n] = true;
        }
    }
    return reached[n];
}

} // namespace

std::string readme_block(const std::string &name, int skip, const char *path) {
    std::string readme = file_text(path != nullptr ? path : README_PATH);
    // The colon ends the name, so that a mark whose name merely begins with it is not taken.
    size_t mark = readme.find("<!-- " + name + ":");
    if (mark == std::string::npos)
        return "";
    size_t start = readme.find("```sh\n", mark);
    if (start == std::string::npos)
        return "";
    start += 6;
    // `skip` must not exceed the lines of the block, as the closing fence is not looked for here.
    for (int i = 0; i < skip; ++i)
        start = readme.find('\n', start) + 1;
    return readme.substr(start, readme.find("```\n", start) - start);
}

std::vector<quoted_line> readme_table_lines(const std::string &name, const char *path, int *rows) {
    std::string readme = file_text(path != nullptr ? path : README_PATH);
    std::vector<quoted_line> lines;
    *rows = 0;
    size_t at = readme.find("<!-- " + name + ":");
    if (at == std::string::npos)
        return lines;
    // The table has to begin on the line right after the one that holds the mark.
    at = readme.find('\n', at) + 1;
    // The header and the rule first, then a row a line, to the first line that is not one.
    for (int row = -1; at < readme.size() && readme[at] == '|'; ++row) {
        size_t end = readme.find('\n', at);
        // The first column ends at the next bar, even one inside backquotes.
        std::string cell = readme.substr(at + 1, readme.find('|', at + 1) - at - 1);
        at = end + 1;
        // The header is row -1 and the rule row 0, so the data rows count from 1 and the last sets
        // *rows.
        if (row < 1)
            continue;
        *rows = row;
        // A cell may quote several lines; they share its row number.
        for (size_t open = cell.find('`'); open != std::string::npos;) {
            size_t close = cell.find('`', open + 1);
            lines.push_back({readme_words(cell.substr(open + 1, close - open - 1)), row});
            open = cell.find('`', close + 1);
        }
    }
    return lines;
}

std::vector<quoted_line> manual_diagnostics(const char *path, std::string *text) {
    std::string page = file_text(path);
    std::vector<quoted_line> tags;
    text->clear();
    bool inside = false, tag = false;
    int number = 0;
    for (size_t at = 0; at < page.size(); at = page.find('\n', at) + 1) {
        std::string line = page.substr(at, page.find('\n', at) - at);
        // Counted before any line is passed over, so that a tag's number is its line in the whole
        // page.
        ++number;
        if (line.compare(0, 4, ".SH ") == 0) {
            inside = line == ".SH DIAGNOSTICS";
            continue;
        }
        // A comment leaves `tag` as it was, so one between .TP and its tag does no harm.
        if (!inside || line.compare(0, 3, ".\\\"") == 0)
            continue;
        if (line == ".TP" || line == ".TQ") {
            tag = true;
            continue;
        }
        // The line after .TP or .TQ is read twice: here with placeholders, and below for *text
        // with its italic words kept.
        if (tag)
            tags.push_back({manual_line(line, true), number});
        tag = false;
        *text += manual_line(line, false) + ' ';
    }
    return tags;
}

std::vector<source_text> source_texts(const std::string &dir) {
    std::vector<source_text> texts;
    walk_sources(dir, "", &texts);
    return texts;
}

std::string unprinted_part(const std::string &line, const std::vector<source_text> &texts) {
    std::vector<std::string> pieces = printed_pieces(texts);
    // Between placeholders and words left out: the stretches of words the line quotes.
    size_t start = 0;
    // Only beside left-out words may a stretch begin or end inside a piece. Beside a placeholder
    // or at the line's ends it must meet a piece's edge, since pieces are cut at conversions.
    bool open_start = false;
    while (start <= line.size()) {
        size_t end = line.find_first_of(std::string{PLACEHOLDER, ANYTHING}, start);
        if (end == std::string::npos)
            end = line.size();
        bool open_end = end < line.size() && line[end] == ANYTHING;
        std::string words = line.substr(start, end - start);
        // Stretches are checked one at a time; they need not come from the same source string or
        // follow its order. Two markers side by side leave an empty one, which is passed over.
        if (!words.empty() && !tiled(words, pieces, open_start, open_end))
            return words;
        if (end == line.size())
            break;
        open_start = line[end] == ANYTHING;
        start = end + 1;
    }
    return "";
}

bool quoted_somewhere(const std::string &text, const std::vector<quoted_line> &lines,
                      const std::string &words) {
    std::vector<std::string> pieces = pieces_of(text);
    for (const quoted_line &l : lines)
        if (in_order(l.words, pieces))
            return true;
    // A line with its conversions is quoted as a line; a word filled into one, in the words.
    bool has_conversion = false;
    // The number of pieces cannot tell this, because pieces_of() cuts at line feeds too.
    for (size_t i = 0; i < text.size(); ++i)
        has_conversion = has_conversion || conversion_at(text, i) > 0;
    return !has_conversion && in_order(words, pieces);
}

bool quote_matches(const std::string &pattern, const std::string &line) {
    // matched[i][j]: the first i characters of the pattern match the first j of the line.
    size_t n = pattern.size(), m = line.size();
    std::vector<std::vector<bool>> matched(n + 1, std::vector<bool>(m + 1, false));
    matched[0][0] = true;
    for (size_t i = 1; i <= n; ++i) {
        bool any = pattern[i - 1] == PLACEHOLDER || pattern[i - 1] == ANYTHING;
        // A marker takes nothing (the row above, same j) or one character more (same row, j - 1);
        // an ordinary character must equal the line's. For "a", PLACEHOLDER, "c" against "abbc",
        // row 2 holds from j = 1 on and row 3 at j = 4. Placeholders in `line` are ordinary
        // characters here.
        for (size_t j = 0; j <= m; ++j)
            matched[i][j] = any ? matched[i - 1][j] || (j > 0 && matched[i][j - 1])
                                : j > 0 && matched[i - 1][j - 1] && pattern[i - 1] == line[j - 1];
    }
    return matched[n][m];
}

// The markers are control bytes, which would not show in a message, so they are spelled out. The
// result is for reading only: a left-out part and a literal "..." look alike in it.
std::string shown(const std::string &words) {
    std::string out;
    for (char c : words)
        out += c == PLACEHOLDER ? std::string("<?>")
               : c == ANYTHING  ? std::string("...")
               : c == '\t'      ? std::string("\\t")
               : c == '\n'      ? std::string("\\n")
                                : std::string(1, c);
    return out;
}
